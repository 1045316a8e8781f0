/*
 * Names are decoded here in two ways: one pass joins neighbouring surrogate halves and copies
 * every other byte unchanged, the other decodes strictly into UTF-16 units and gives up at the
 * first bad sequence. Both look ahead through one bounds-checked byte reader, so a sequence cut
 * off at the end of a name fails its check. The remaining functions are separate tests of a name's
 * length, its ending and a search's last error.
 */
#include "search_names.h"

#include <cerrno>

namespace {

// Past the end it gives 0, which is neither a continuation byte nor a surrogate's lead.
unsigned char byte_at(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The unit of a surrogate half's three-byte sequence at `at`, or 0:
// ED A0..BF xx.
char16_t surrogate_at(std::string_view text, std::size_t at) {
  unsigned char second = byte_at(text, at + 1);
  unsigned char third = byte_at(text, at + 2);
  if (byte_at(text, at) != 0xED || second < 0xA0 || second > 0xBF ||
      !is_continuation(third)) {
    return 0;
  }
  // ED A0 BD gives 0xD000 | 0x20 << 6 | 0x3D = 0xD83D.
  return static_cast<char16_t>(0xD000 | (second & 0x3F) << 6 | (third & 0x3F));
}

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Writes four bytes whatever the value, so `c` must be at least 0x10000.
void append_utf8(std::string& out, char32_t c) {
  out.push_back(static_cast<char>(0xF0 | c >> 18));
  out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// The character of the sequence at `at` and its length, or a length of 0
// when none starts there. Surrogates are taken as characters.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& c) {
  unsigned char lead = byte_at(text, at);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 0 || at + length > text.size())
    return 0;
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte_at(text, at + i);
    if (!is_continuation(next))
      return 0;
    c = c << 6 | (next & 0x3F);
  }
  // Overlong three- and four-byte forms, and past U+10FFFF.
  if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) ||
      c > 0x10FFFF) {
    return 0;
  }
  return length;
}

}  // namespace

std::string joined_surrogate_pairs(std::string_view found) {
  std::string out;
  out.reserve(found.size());
  for (std::size_t at = 0; at < found.size();) {
    char16_t high = surrogate_at(found, at);
    char16_t low = surrogate_at(found, at + 3);
    if (is_high_surrogate(high) && is_low_surrogate(low)) {
      // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t{high} - 0xD800) << 10) +
                           (char32_t{low} - 0xDC00));
      at += 6;
    } else {
      // Stepping one byte lets a high half that follows an unpaired one still find its partner.
      out.push_back(found[at]);
      ++at;
    }
  }
  return out;
}

bool utf16_units_of(std::string_view name, std::u16string& units) {
  units.clear();
  units.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    char32_t c;
    std::size_t length = decode_at(name, at, c);
    // On failure `units` keeps what was decoded before the bad sequence.
    if (length == 0)
      return false;
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    at += length;
  }
  return true;
}

// With a room of 512, 508 bytes still leave space for a character and the terminator; 509 do not.
bool may_be_cut_by_search(std::size_t bytes, std::size_t room) {
  const std::size_t longest_character = 3;
  return bytes + 1 + longest_character > room;
}

bool has_extension(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size())
    return false;
  std::string_view end = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    // Only the name's letters are folded, so a capital in `extension` would never match.
    char c = end[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i])
      return false;
  }
  return true;
}

bool search_ended_early(int found, int error) {
  return found != 0 && error != ENOENT;
}
