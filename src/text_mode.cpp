#include "text_mode.h"

#include <cstddef>
#include <string>

#include "byte_shuffles.h"

namespace {

std::size_t add_carriage_returns_bytewise(const char* data, std::size_t size,
                                          char* to) {
  char* start = to;
  for (std::size_t at = 0; at < size; ++at) {
    char c = data[at];
    *to = '\r';
    to += c == '\n';
    *to++ = c;
  }
  return static_cast<std::size_t>(to - start);
}

// One byte of text mode's reading: `previous` and `next` are the bytes
// around it as read, 0 at either end of the text.
struct carriage_return_dropper {
  char* to;
  bool bare_line_feed = false;

  void take(char c, char previous, char next) {
    bare_line_feed |= c == '\n' && previous != '\r';
    *to = c;
    to += !(c == '\r' && next == '\n');
  }
};

bool drop_carriage_returns_bytewise(std::string& text) {
  carriage_return_dropper dropper{text.data()};
  const char* from = text.data();
  std::size_t size = text.size();
  for (std::size_t at = 0; at < size; ++at) {
    dropper.take(from[at], at > 0 ? from[at - 1] : 0,
                 at + 1 < size ? from[at + 1] : 0);
  }
  text.resize(static_cast<std::size_t>(dropper.to - text.data()));
  return dropper.bare_line_feed;
}

}  // namespace

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    !defined(TIDY_PATHS_PLAIN_VECTORS)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("ssse3")

namespace {

// The masks of sixteen bytes, one bit a byte.
struct line_end_masks {
  unsigned line_feed;
  unsigned carriage_return;

  static line_end_masks of(__m128i bytes) {
    return {static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')))),
            static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'))))};
  }
};

// Writes the eight low bytes of `with_carriage_returns`, whose upper
// eight are carriage returns, with one of those before each line feed
// marked in `line_feeds`; returns how many bytes that is. Stores sixteen.
unsigned spread_eight(char* to, __m128i with_carriage_returns,
                      unsigned line_feeds) {
  __m128i spread = _mm_shuffle_epi8(
      with_carriage_returns, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                 line_ends.of[line_feeds])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), spread);
  return line_ends.size[line_feeds];
}

// Writes the eight low bytes of `eight` that `kept` marks, in order;
// returns how many. Stores eight.
unsigned pack_eight(char* to, __m128i eight, unsigned kept) {
  __m128i packed = _mm_shuffle_epi8(
      eight,
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packing.of[kept])));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
  return packing.kept[kept];
}

// Each store ends within twice the bytes read so far, so that `to` needs
// no room beyond twice `size`.
std::size_t add_carriage_returns_shuffled(const char* data, std::size_t size,
                                          char* to) {
  char* start = to;
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    unsigned line_feeds = line_end_masks::of(bytes).line_feed;
    if (line_feeds == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      to += 16;
      continue;
    }
    const __m128i carriage_returns = _mm_set1_epi8('\r');
    to += spread_eight(to, _mm_unpacklo_epi64(bytes, carriage_returns),
                       line_feeds & 0xff);
    to += spread_eight(to, _mm_unpackhi_epi64(bytes, carriage_returns),
                       line_feeds >> 8);
  }
  to += add_carriage_returns_bytewise(data + at, size - at, to);
  return static_cast<std::size_t>(to - start);
}

// In place: the text is written no further than it is read, so each
// sixteen bytes are loaded, with the byte after them, before any store
// reaches them. Whether a carriage return stood before them is kept
// aside, since its place may have been written over.
bool drop_carriage_returns_shuffled(std::string& text) {
  char* data = text.data();
  std::size_t size = text.size();
  char* to = data;
  unsigned carriage_return_before = 0;
  unsigned bare_line_feeds = 0;
  std::size_t at = 0;
  for (; at + 16 <= size; at += 16) {
    __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    line_end_masks masks = line_end_masks::of(bytes);
    unsigned line_feed_after =
        (masks.line_feed >> 1) |
        (at + 16 < size && data[at + 16] == '\n' ? 0x8000u : 0);
    unsigned kept = ~(masks.carriage_return & line_feed_after) & 0xffff;
    bare_line_feeds |= masks.line_feed &
                       ~((masks.carriage_return << 1) | carriage_return_before);
    carriage_return_before = masks.carriage_return >> 15;
    if (kept == 0xffff) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      to += 16;
      continue;
    }
    to += pack_eight(to, bytes, kept & 0xff);
    to += pack_eight(to, _mm_srli_si128(bytes, 8), kept >> 8);
  }
  carriage_return_dropper dropper{to, bare_line_feeds != 0};
  char previous = carriage_return_before ? '\r' : 0;
  for (; at < size; ++at) {
    char c = data[at];
    dropper.take(c, previous, at + 1 < size ? data[at + 1] : 0);
    previous = c;
  }
  text.resize(static_cast<std::size_t>(dropper.to - data));
  return dropper.bare_line_feed;
}

}  // namespace

#pragma GCC pop_options

line_end_code fastest_line_end_code() {
  static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
  return has_ssse3 ? line_end_code::shuffled : line_end_code::bytewise;
}
#else
namespace {

std::size_t add_carriage_returns_shuffled(const char* data, std::size_t size,
                                          char* to) {
  return add_carriage_returns_bytewise(data, size, to);
}

bool drop_carriage_returns_shuffled(std::string& text) {
  return drop_carriage_returns_bytewise(text);
}

}  // namespace

line_end_code fastest_line_end_code() {
  return line_end_code::bytewise;
}
#endif

char* text_mode_block() {
  static std::unique_ptr<char[]> block(new char[text_mode_block_size]);
  return block.get();
}

std::size_t add_carriage_returns(const char* data, std::size_t size, char* to) {
  return add_carriage_returns(data, size, to, fastest_line_end_code());
}

std::size_t add_carriage_returns(const char* data, std::size_t size, char* to,
                                 line_end_code code) {
  return code == line_end_code::shuffled
             ? add_carriage_returns_shuffled(data, size, to)
             : add_carriage_returns_bytewise(data, size, to);
}

bool drop_carriage_returns(std::string& text) {
  return drop_carriage_returns(text, fastest_line_end_code());
}

bool drop_carriage_returns(std::string& text, line_end_code code) {
  return code == line_end_code::shuffled ? drop_carriage_returns_shuffled(text)
                                         : drop_carriage_returns_bytewise(text);
}
