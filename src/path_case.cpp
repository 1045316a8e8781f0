#include "path_case.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The two lowering passes sweep the text in blocks of 64 bytes. For each
// block a bit mask per class of byte (slash, stop characters, upper-case
// letters) is made once; a scan from a slash then becomes a few operations
// on the masks of the block and its neighbour: find the nearest stop within
// the reach, take the run up to it, count its letters. On text dense with
// paths this avoids a mispredicted branch at the end of every scan.
//
// A scan never reaches past the previous or next slash, since a slash stops
// it in both directions, so the runs of one pass never overlap: each letter
// is counted by at most one scan of a pass.

namespace {

const char slash_before_message[] = "\n...PARSING...\n";
const char lowered_before_message[] = "\n...PARSING2...\n";
const char stop_before_message[] = "\n...PARSING3...\n";
const char slash_after_message[] = "\n...PARSING4...\n";
const char lowered_after_message[] = "\n...PARSING5...\n";
const char stop_after_message[] = "\n...PARSING6...\n";

constexpr std::size_t block_size = 64;
constexpr std::uint64_t reach_bits = (std::uint64_t{1} << scan_reach) - 1;

struct block_masks {
  std::uint64_t slash = 0;
  std::uint64_t backward_stop = 0;  // space, slash
  std::uint64_t forward_stop = 0;   // line feed, slash, space, equals sign
  std::uint64_t upper = 0;          // A to Z
};

#if defined(__SSE2__)
std::uint64_t lane_bits(__m128i matches, int lane) {
  return static_cast<std::uint64_t>(
             static_cast<std::uint16_t>(_mm_movemask_epi8(matches)))
         << (16 * lane);
}

block_masks classify_block(const char* bytes) {
  block_masks masks;
  for (int lane = 0; lane < 4; ++lane) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * lane));
    __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    __m128i line_feed = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    __m128i equals = _mm_cmpeq_epi8(v, _mm_set1_epi8('='));
    // Signed compares: bytes from 0x80 up count as negative, never upper.
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    __m128i backward = _mm_or_si128(slash, space);
    masks.slash |= lane_bits(slash, lane);
    masks.backward_stop |= lane_bits(backward, lane);
    masks.forward_stop |= lane_bits(
        _mm_or_si128(backward, _mm_or_si128(line_feed, equals)), lane);
    masks.upper |= lane_bits(upper, lane);
  }
  return masks;
}
#else
block_masks classify_block(const char* bytes) {
  block_masks masks;
  for (std::size_t i = 0; i < block_size; ++i) {
    char c = bytes[i];
    std::uint64_t bit = std::uint64_t{1} << i;
    bool slash = c == '/';
    bool backward = slash || c == ' ';
    if (slash)
      masks.slash |= bit;
    if (backward)
      masks.backward_stop |= bit;
    if (backward || c == '\n' || c == '=')
      masks.forward_stop |= bit;
    if (c >= 'A' && c <= 'Z')
      masks.upper |= bit;
  }
  return masks;
}
#endif

// The masks of block `k`; a last, partial block is read through a copy
// padded with bytes of no class.
block_masks classify(const std::string& text, std::size_t k) {
  std::size_t start = k * block_size;
  if (start >= text.size())
    return block_masks();
  if (text.size() - start >= block_size) {
    return classify_block(text.data() + start);
  }
  char padded[block_size] = {};
  std::memcpy(padded, text.data() + start, text.size() - start);
  return classify_block(padded);
}

std::size_t block_count(const std::string& text) {
  return (text.size() + block_size - 1) / block_size;
}

// The slashes of block `k` that the passes visit: positions 1 to n-2.
std::uint64_t visited_slashes(const std::string& text, std::size_t k,
                              std::uint64_t slashes) {
  std::size_t start = k * block_size;
  if (start == 0)
    slashes &= ~std::uint64_t{1};
  std::size_t last = text.size() - 1;
  if (last >= start && last < start + block_size) {
    slashes &= ~(std::uint64_t{1} << (last - start));
  }
  return slashes;
}

// Counted inline: the plain x86-64 instruction set has no population count,
// and the compiler's fallback is a call.
int count_bits(std::uint64_t bits) {
  bits = bits - ((bits >> 1) & 0x5555555555555555ull);
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((bits * 0x0101010101010101ull) >> 56);
}

void lower_marked_letters(std::string& text, std::size_t k,
                          std::uint64_t marks) {
  char* block = text.data() + k * block_size;
  for (; marks != 0; marks &= marks - 1) {
    block[__builtin_ctzll(marks)] += 'a' - 'A';
  }
}

// The 64 bits of `low` (block k-1) and `high` (block k) that end just
// before bit `i` of block k: bit 63 stands for the position before it.
std::uint64_t bits_ending_at(std::uint64_t low, std::uint64_t high,
                             unsigned i) {
  return i == 0 ? low : (high << (64 - i)) | (low >> i);
}

// The 64 bits of `low` (block k) and `high` (block k+1) that start just
// after bit `i` of block k: bit 0 stands for the position after it.
std::uint64_t bits_starting_after(std::uint64_t low, std::uint64_t high,
                                  unsigned i) {
  unsigned shift = i + 1;
  return shift == 64 ? high : (low >> shift) | (high << (64 - shift));
}

// The message of one lowered letter, repeated beyond the most that one scan
// writes, so that a scan's messages go out as whole chunks of fixed size:
// such copies compile to a few moves, where a copy of varying size is a
// call. What a last chunk copies beyond the messages is overwritten next.
struct repeated_message {
  static constexpr std::size_t length = 16;
  static constexpr std::size_t chunk = 64;
  static constexpr std::size_t copies = scan_reach + chunk / length;

  explicit repeated_message(const char (&message)[length + 1]) {
    for (std::size_t i = 0; i < copies; ++i) {
      std::memcpy(text + i * length, message, length);
    }
  }
  char text[copies * length];
};

const repeated_message lowered_before_messages(lowered_before_message);
const repeated_message lowered_after_messages(lowered_after_message);

// Most that the messages of one slash take in the block, with the room that
// whole chunks and fixed-size copies may run over.
constexpr std::size_t most_per_slash = 1024;

// Writes the messages of one slash: its own, one per lowered letter, and
// the stop message if the scan met its stop character. All copies are of
// fixed size, the slash message taking its final NUL along, which the next
// message overwrites.
template <std::size_t N>
void write_scan(console_output& out, const char (&slash_message)[N],
                const repeated_message& lowered_messages, int lowered,
                const char (&stop_message)[17], bool stopped) {
  std::size_t size =
      static_cast<std::size_t>(lowered) * repeated_message::length;
  if (out.block.size() - out.used < most_per_slash) {
    flush_console(out);
    if (out.block.size() < most_per_slash) {
      write_console(out, slash_message);
      write_console(out, lowered_messages.text, size);
      if (stopped)
        write_console(out, stop_message);
      return;
    }
  }
  char* to = out.block.data() + out.used;
  std::memcpy(to, slash_message, N);
  to += N - 1;
  for (std::size_t done = 0; done < size; done += repeated_message::chunk) {
    std::memcpy(to + done, lowered_messages.text + done,
                repeated_message::chunk);
  }
  to += size;
  std::memcpy(to, stop_message, 16);
  to += stopped ? 16 : 0;
  out.used = static_cast<std::size_t>(to - out.block.data());
}

// The backward scan from the slash at bit `i` of block `k`, lowering the
// run before it up to the nearest space or slash. The start of the text
// ends a scan as the reach does: silently. Returns the lowered letters as
// bits in the frame of bits_ending_at().
std::uint64_t scan_before(const std::string& text, std::size_t k, unsigned i,
                          const block_masks& previous,
                          const block_masks& current, console_output& out) {
  std::size_t slash = k * block_size + i;
  if (text[slash - 1] == '\n') {
    write_console(out, slash_before_message);
    return 0;
  }
  // Bit t of the window stands for position slash-49+t.
  unsigned drop = 64 - scan_reach;
  std::uint64_t stops =
      bits_ending_at(previous.backward_stop, current.backward_stop, i) >> drop;
  std::uint64_t upper =
      bits_ending_at(previous.upper, current.upper, i) >> drop;
  std::uint64_t run = reach_bits;
  if (slash < scan_reach)
    run &= reach_bits << (scan_reach - slash);
  if (stops != 0) {
    unsigned nearest = 63 - __builtin_clzll(stops);
    run &= ~((std::uint64_t{2} << nearest) - 1);
  }
  std::uint64_t lowered = upper & run;
  write_scan(out, slash_before_message, lowered_before_messages,
             count_bits(lowered), stop_before_message, stops != 0);
  return lowered << drop;
}

// The forward scan from the slash at bit `i` of block `k`, lowering the
// run after it up to the nearest line feed, slash, space or equals sign.
// Returns the lowered letters as bits in the frame of bits_starting_after().
std::uint64_t scan_after(const std::string& text, std::size_t k, unsigned i,
                         const block_masks& current, const block_masks& next,
                         console_output& out) {
  std::size_t slash = k * block_size + i;
  if (text[slash + 1] == '\n') {
    write_console(out, slash_after_message);
    return 0;
  }
  // A loaded text ends with a line feed, which stops the scan before the
  // end; the bound only matters for texts that were not loaded.
  std::size_t left = text.size() - 1 - slash;
  std::uint64_t run =
      left < scan_reach ? (std::uint64_t{1} << left) - 1 : reach_bits;
  std::uint64_t stops =
      bits_starting_after(current.forward_stop, next.forward_stop, i) & run;
  std::uint64_t upper = bits_starting_after(current.upper, next.upper, i);
  if (stops != 0)
    run &= (std::uint64_t{1} << __builtin_ctzll(stops)) - 1;
  std::uint64_t lowered = upper & run;
  write_scan(out, slash_after_message, lowered_after_messages,
             count_bits(lowered), stop_after_message, stops != 0);
  return lowered;
}

}  // namespace

void replace_backslashes(std::string& text) {
  if (text.size() < 2)
    return;
  // Branch-free, so that it runs as vector code.
  char* last = text.data() + text.size() - 1;
  for (char* p = text.data(); p < last; ++p) {
    *p = *p == '\\' ? '/' : *p;
  }
}

// A slash lowers letters in its own block and the one before; the marks for
// the block before are complete, and applied, once its successor is done.
void lower_before_slashes(std::string& text, console_output& out) {
  if (text.size() < 3)
    return;
  block_masks previous;
  std::uint64_t previous_marks = 0;
  for (std::size_t k = 0, blocks = block_count(text); k < blocks; ++k) {
    block_masks current = classify(text, k);
    std::uint64_t current_marks = 0;
    for (std::uint64_t slashes = visited_slashes(text, k, current.slash);
         slashes != 0; slashes &= slashes - 1) {
      unsigned i = static_cast<unsigned>(__builtin_ctzll(slashes));
      std::uint64_t lowered = scan_before(text, k, i, previous, current, out);
      if (i == 0) {
        previous_marks |= lowered;
      } else {
        previous_marks |= lowered << i;
        current_marks |= lowered >> (64 - i);
      }
    }
    if (k > 0)
      lower_marked_letters(text, k - 1, previous_marks);
    previous = current;
    previous_marks = current_marks;
  }
  lower_marked_letters(text, block_count(text) - 1, previous_marks);
}

// The mirror image: a slash lowers letters in its own block and the next.
void lower_after_slashes(std::string& text, console_output& out) {
  if (text.size() < 3)
    return;
  std::size_t blocks = block_count(text);
  block_masks current = classify(text, 0);
  std::uint64_t current_marks = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    block_masks next = classify(text, k + 1);
    std::uint64_t next_marks = 0;
    for (std::uint64_t slashes = visited_slashes(text, k, current.slash);
         slashes != 0; slashes &= slashes - 1) {
      unsigned i = static_cast<unsigned>(__builtin_ctzll(slashes));
      std::uint64_t lowered = scan_after(text, k, i, current, next, out);
      unsigned shift = i + 1;
      if (shift == 64) {
        next_marks |= lowered;
      } else {
        current_marks |= lowered << shift;
        next_marks |= lowered >> (64 - shift);
      }
    }
    lower_marked_letters(text, k, current_marks);
    current = next;
    current_marks = next_marks;
  }
}

void normalize_path_text(std::string& text, console_output& out) {
  replace_backslashes(text);
  lower_before_slashes(text, out);
  lower_after_slashes(text, out);
}
