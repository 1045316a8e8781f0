#include "lossless_utf8.h"

#include <allegro.h>

namespace {

// The values that stand for a byte of no valid sequence: U+DC80 to
// U+DCFF, for the bytes 0x80 to 0xFF (a byte below 0x80 is always a
// character of its own).
constexpr int escape_base = 0xDC00;
constexpr int first_escape = escape_base + 0x80;
constexpr int last_escape = escape_base + 0xFF;
constexpr int last_character = 0x10FFFF;
// What a value that no UTF-8 can hold is written as, as the library's own
// conversions write a character that the format cannot hold.
constexpr int unencodable = '^';

bool is_escape(int c) {
  return c >= first_escape && c <= last_escape;
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The range of the second byte after `lead` in a well-formed sequence
// (Unicode's table of well-formed byte sequences), which rules out
// overlong forms, surrogates and values past U+10FFFF; and the sequence's
// length, or 0 where `lead` starts none.
int sequence_length(unsigned char lead, unsigned char& low,
                    unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (in_range(lead, 0xC2, 0xDF))
    return 2;
  if (in_range(lead, 0xE0, 0xEF)) {
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
    return 3;
  }
  if (in_range(lead, 0xF0, 0xF4)) {
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
    return 4;
  }
  return 0;
}

// The value of the character at `s` and the number of bytes it takes. A
// sequence is never read past a byte that does not continue it, so that
// the terminator ends every string.
int decode(const char* s, int& width) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  unsigned char lead = bytes[0];
  width = 1;
  if (lead < 0x80)
    return lead;
  unsigned char low;
  unsigned char high;
  int length = sequence_length(lead, low, high);
  if (length == 0 || !in_range(bytes[1], low, high))
    return escape_base + lead;
  int c = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (i > 1 && !in_range(bytes[i], 0x80, 0xBF))
      return escape_base + lead;
    c = c << 6 | (bytes[i] & 0x3F);
  }
  width = length;
  return c;
}

}  // namespace

int lossless_utf8_getc(const char* s) {
  int width;
  return decode(s, width);
}

int lossless_utf8_getx(char** s) {
  int width;
  int c = decode(*s, width);
  *s += width;
  return c;
}

int lossless_utf8_width(const char* s) {
  int width;
  decode(s, width);
  return width;
}

int lossless_utf8_cwidth(int c) {
  if (c < 0 || c > last_character)
    return 1;
  if (c < 0x80 || is_escape(c))
    return 1;
  if (c < 0x800)
    return 2;
  if (c < 0x10000)
    return 3;
  return 4;
}

int lossless_utf8_setc(char* s, int c) {
  if (c < 0 || c > last_character)
    c = unencodable;
  if (is_escape(c)) {
    s[0] = static_cast<char>(c - escape_base);
    return 1;
  }
  int width = lossless_utf8_cwidth(c);
  if (width == 1) {
    s[0] = static_cast<char>(c);
    return 1;
  }
  // The lead byte: as many high bits set as the sequence has bytes.
  static constexpr unsigned char lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = width - 1; i > 0; --i) {
    s[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  s[0] = static_cast<char>(lead_marks[width] | c);
  return width;
}

int lossless_utf8_isok(int c) {
  return c >= 0 && c <= last_character;
}

void use_lossless_utf8() {
  register_uformat(U_UTF8, lossless_utf8_getc, lossless_utf8_getx,
                   lossless_utf8_setc, lossless_utf8_width,
                   lossless_utf8_cwidth, lossless_utf8_isok, 4);
  // The library's string functions call the selected format's handlers
  // through pointers that only selecting it sets.
  set_uformat(U_UTF8);
}
