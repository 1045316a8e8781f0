// The classes of byte that the passes look at, for one block of text: one
// bit a position, so that the scans of a whole block are a few operations
// on words. Each block is classed once a sweep.
//
// Like the other scanners of the passes, this is compiled once for each
// width of vector (see path_sweeps.h): with 32-byte compares where the
// including translation unit defines TIDY_PATHS_AVX2 and builds its
// functions for AVX2, with 16-byte ones for SSE2, and a byte at a time
// elsewhere.
#ifndef TIDY_PATHS_BYTE_CLASSES_H_
#define TIDY_PATHS_BYTE_CLASSES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// TIDY_PATHS_PLAIN_VECTORS builds the plain classifier even where the
// processor has vectors, so that what other processors (arm64, ppc64el,
// s390x, riscv64) run is tested here too.
#if defined(__SSE2__) && !defined(TIDY_PATHS_PLAIN_VECTORS)
#define TIDY_PATHS_SSE2 1
#include <immintrin.h>
#endif

namespace TIDY_PATHS_VECTORS {

constexpr std::size_t block_size = 64;

// Bit i of each mask stands for byte i of a block.
struct byte_classes {
  std::uint64_t slash = 0;
  std::uint64_t space = 0;
  std::uint64_t line_feed = 0;
  std::uint64_t equals = 0;
  std::uint64_t upper = 0;   // A to Z
  std::uint64_t inside = 0;  // positions within the text
  std::uint64_t backslash = 0;
  // The backslashes that the sweep turns into slashes, which it counts
  // among the slashes; it writes them with the lowered letters.
  std::uint64_t replaced = 0;

  // A space or slash ends a backward scan.
  std::uint64_t backward_stops() const { return slash | space; }
  // A line feed, slash, space or equals sign ends a forward scan, and so
  // does the end of the text, silently.
  std::uint64_t forward_stops() const {
    return slash | space | line_feed | equals | ~inside;
  }
};

// What the passes add to a lowered letter, and to a replaced backslash.
constexpr char to_lower = 'a' - 'A';
constexpr char to_slash = '/' - '\\';

// Lowers the letters of `lowered` and turns the backslashes of `replaced`
// into slashes one at a time, for the bytes that no vector code covers.
inline void rewrite_each(char* bytes, std::uint64_t lowered,
                         std::uint64_t replaced) {
  for (; lowered != 0; lowered &= lowered - 1)
    bytes[__builtin_ctzll(lowered)] += to_lower;
  for (; replaced != 0; replaced &= replaced - 1)
    bytes[__builtin_ctzll(replaced)] += to_slash;
}

#if defined(TIDY_PATHS_AVX2)
inline std::uint64_t half_bits(__m256i matches, int half) {
  return static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm256_movemask_epi8(matches)))
         << (32 * half);
}

inline byte_classes classify_block(const char* bytes) {
  byte_classes classes;
  for (int half = 0; half < 2; ++half) {
    __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * half));
    // A to Z moved to the bottom of the signed bytes, -128 to -103.
    __m256i upper =
        _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 26),
                          _mm256_add_epi8(v, _mm256_set1_epi8(128 - 'A')));
    classes.slash |=
        half_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('/')), half);
    classes.space |=
        half_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), half);
    classes.line_feed |=
        half_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), half);
    classes.equals |=
        half_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('=')), half);
    classes.backslash |=
        half_bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')), half);
    classes.upper |= half_bits(upper, half);
  }
  classes.inside = ~std::uint64_t{0};
  return classes;
}

// Whether any of the 64 bytes is a slash, or a backslash too.
inline bool block_has_slash(const char* bytes, bool backslashes) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32));
  __m256i slash = _mm256_set1_epi8('/');
  __m256i found =
      _mm256_or_si256(_mm256_cmpeq_epi8(a, slash), _mm256_cmpeq_epi8(b, slash));
  if (backslashes) {
    __m256i backslash = _mm256_set1_epi8('\\');
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(a, backslash));
    found = _mm256_or_si256(found, _mm256_cmpeq_epi8(b, backslash));
  }
  return !_mm256_testz_si256(found, found);
}

// Byte i of 32: all ones where bit i of `bits` is set, else zero. Each
// byte of the bits is spread over eight bytes, and each of those keeps
// the bit of its own position.
inline __m256i bytes_of_bits(std::uint32_t bits) {
  const __m256i bit_of_byte = _mm256_set1_epi64x(0x8040201008040201ll);
  const __m256i byte_of_bit =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                       2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(bits)), byte_of_bit);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit_of_byte), bit_of_byte);
}

// Lowers and replaces in a whole block without a branch per byte, whose
// count varies from block to block.
inline void rewrite_block(char* block, std::uint64_t lowered,
                          std::uint64_t replaced) {
  for (int half = 0; half < 2; ++half) {
    auto bits = [half](std::uint64_t marks) {
      return static_cast<std::uint32_t>(marks >> (32 * half));
    };
    __m256i added =
        _mm256_or_si256(_mm256_and_si256(bytes_of_bits(bits(lowered)),
                                         _mm256_set1_epi8(to_lower)),
                        _mm256_and_si256(bytes_of_bits(bits(replaced)),
                                         _mm256_set1_epi8(to_slash)));
    auto* at = reinterpret_cast<__m256i*>(block + 32 * half);
    _mm256_storeu_si256(at, _mm256_add_epi8(_mm256_loadu_si256(at), added));
  }
}
#elif defined(TIDY_PATHS_SSE2)
inline std::uint64_t lane_bits(__m128i matches, int lane) {
  return static_cast<std::uint64_t>(
             static_cast<std::uint16_t>(_mm_movemask_epi8(matches)))
         << (16 * lane);
}

inline byte_classes classify_block(const char* bytes) {
  byte_classes classes;
  for (int lane = 0; lane < 4; ++lane) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * lane));
    // A to Z moved to the bottom of the signed bytes, -128 to -103.
    __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(128 - 'A')),
                                   _mm_set1_epi8(-128 + 26));
    classes.slash |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), lane);
    classes.space |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), lane);
    classes.line_feed |=
        lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), lane);
    classes.equals |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), lane);
    classes.backslash |=
        lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), lane);
    classes.upper |= lane_bits(upper, lane);
  }
  classes.inside = ~std::uint64_t{0};
  return classes;
}

inline bool block_has_slash(const char* bytes, bool backslashes) {
  __m128i found = _mm_setzero_si128();
  for (int lane = 0; lane < 4; ++lane) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * lane));
    found = _mm_or_si128(found, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    if (backslashes)
      found = _mm_or_si128(found, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  }
  return _mm_movemask_epi8(found) != 0;
}

// Byte i of 16: all ones where bit i of `bits` is set, else zero.
inline __m128i bytes_of_bits(std::uint16_t bits) {
  const __m128i bit_of_byte =
      _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  __m128i spread = _mm_cvtsi32_si128(bits);
  spread = _mm_unpacklo_epi8(spread, spread);
  spread = _mm_unpacklo_epi16(spread, spread);
  spread = _mm_unpacklo_epi32(spread, spread);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_byte), bit_of_byte);
}

inline void rewrite_block(char* block, std::uint64_t lowered,
                          std::uint64_t replaced) {
  for (int lane = 0; lane < 4; ++lane) {
    auto bits = [lane](std::uint64_t marks) {
      return static_cast<std::uint16_t>(marks >> (16 * lane));
    };
    __m128i added = _mm_or_si128(
        _mm_and_si128(bytes_of_bits(bits(lowered)), _mm_set1_epi8(to_lower)),
        _mm_and_si128(bytes_of_bits(bits(replaced)), _mm_set1_epi8(to_slash)));
    auto* at = reinterpret_cast<__m128i*>(block + 16 * lane);
    _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), added));
  }
}
#else
inline byte_classes classify_block(const char* bytes) {
  byte_classes classes;
  for (std::size_t i = 0; i < block_size; ++i) {
    char c = bytes[i];
    std::uint64_t bit = std::uint64_t{1} << i;
    classes.slash |= c == '/' ? bit : 0;
    classes.space |= c == ' ' ? bit : 0;
    classes.line_feed |= c == '\n' ? bit : 0;
    classes.equals |= c == '=' ? bit : 0;
    classes.backslash |= c == '\\' ? bit : 0;
    classes.upper |= c >= 'A' && c <= 'Z' ? bit : 0;
  }
  classes.inside = ~std::uint64_t{0};
  return classes;
}

inline bool block_has_slash(const char* bytes, bool backslashes) {
  bool found = false;
  for (std::size_t i = 0; i < block_size; ++i)
    found |= bytes[i] == '/' || (backslashes && bytes[i] == '\\');
  return found;
}

inline void rewrite_block(char* block, std::uint64_t lowered,
                          std::uint64_t replaced) {
  rewrite_each(block, lowered, replaced);
}
#endif

inline std::size_t block_count(const std::string& text) {
  return (text.size() + block_size - 1) / block_size;
}

// The classes of block `k` of `text`; a last, partial block is read
// through a copy padded with bytes of no class, and blocks past the end
// have none.
inline byte_classes classify(const std::string& text, std::size_t k) {
  std::size_t start = k * block_size;
  if (start >= text.size())
    return byte_classes();
  if (text.size() - start >= block_size)
    return classify_block(text.data() + start);
  std::size_t left = text.size() - start;
  char padded[block_size] = {};
  std::memcpy(padded, text.data() + start, left);
  byte_classes classes = classify_block(padded);
  classes.inside = (std::uint64_t{1} << left) - 1;
  return classes;
}

// Lowers the letters of `lowered` and replaces the backslashes of
// `replaced` in block `k`.
inline void rewrite_marked(std::string& text, std::size_t k,
                           std::uint64_t lowered, std::uint64_t replaced) {
  if ((lowered | replaced) == 0)
    return;
  char* block = text.data() + k * block_size;
  if (text.size() - k * block_size < block_size) {
    rewrite_each(block, lowered, replaced);
  } else if (replaced == 0) {
    // As in every sweep after the first: only letters to lower. With the
    // zero a constant, the compiler leaves the replacing half out.
    rewrite_block(block, lowered, 0);
  } else {
    rewrite_block(block, lowered, replaced);
  }
}

// The first block from `k` on that holds a slash, or with `backslashes`
// a backslash too; the block count when there is none. Most text has few
// paths, and the blocks far from any slash need no classing.
inline std::size_t next_block_with_slash(const std::string& text, std::size_t k,
                                         bool backslashes) {
  std::size_t whole = text.size() / block_size;
  for (; k < whole; ++k) {
    if (block_has_slash(text.data() + k * block_size, backslashes))
      return k;
  }
  for (std::size_t at = k * block_size; at < text.size(); ++at) {
    if (text[at] == '/' || (backslashes && text[at] == '\\'))
      return k;
  }
  return block_count(text);
}

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_BYTE_CLASSES_H_
