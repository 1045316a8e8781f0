#include "path_case.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The two lowering passes sweep the text in blocks of 64 bytes, one bit a
// position. For each block a mask per class of byte is made once; the runs
// of all scans of the block then come from a few whole-word operations:
//
// - A scan never passes a slash, so the runs of one pass never overlap,
//   and a position belongs to at most one run: for the forward scans, to
//   the run of the nearest slash before it, when no stop lies between; for
//   the backward scans, to that of the nearest slash after it.
// - Forward runs are the carries of an addition: adding a one just after
//   each slash to the mask of non-stop positions clears exactly the run up
//   to the next stop, and sets the stop. Backward runs are the same
//   addition with the bits of each word reversed.
// - The reach cuts a run to the positions within 49 of its slash: the
//   positions that some slash lies within reach of.
//
// The diagnostics are then events at positions: the slash message, one
// message per lowered letter, the stop message. Each is placed at the
// position that keeps them in the order the scans write them, so that a
// block's messages are written by one loop over its event positions, not
// by one scan a slash with loops of varying length.

namespace {

const char slash_before_message[] = "\n...PARSING...\n";
const char lowered_before_message[] = "\n...PARSING2...\n";
const char stop_before_message[] = "\n...PARSING3...\n";
const char slash_after_message[] = "\n...PARSING4...\n";
const char lowered_after_message[] = "\n...PARSING5...\n";
const char stop_after_message[] = "\n...PARSING6...\n";

// Where the processor has 512-bit vectors with byte operations (AVX-512
// BW, VBMI and VBMI2), the classing of bytes and the writing of messages
// use them; elsewhere the portable code runs.
#if defined(__x86_64__)
#define TIDY_PATHS_WIDE_VECTORS 1
#define TIDY_PATHS_WIDE                                      \
  __attribute__((                                            \
      target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2," \
             "popcnt")))

bool wide_vectors_usable() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#else
bool wide_vectors_usable() {
  return false;
}
#endif

bool use_wide_vectors = wide_vectors_usable();

constexpr std::size_t block_size = 64;
constexpr unsigned message_size = 16;

struct block_masks {
  std::uint64_t slash = 0;
  std::uint64_t space = 0;
  std::uint64_t line_feed = 0;
  std::uint64_t equals = 0;
  std::uint64_t upper = 0;   // A to Z
  std::uint64_t inside = 0;  // positions within the text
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
    // Signed compares: bytes from 0x80 up count as negative, never upper.
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    masks.slash |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), lane);
    masks.space |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), lane);
    masks.line_feed |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), lane);
    masks.equals |= lane_bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), lane);
    masks.upper |= lane_bits(upper, lane);
  }
  masks.inside = ~std::uint64_t{0};
  return masks;
}
#else
block_masks classify_block(const char* bytes) {
  block_masks masks;
  for (std::size_t i = 0; i < block_size; ++i) {
    char c = bytes[i];
    std::uint64_t bit = std::uint64_t{1} << i;
    masks.slash |= c == '/' ? bit : 0;
    masks.space |= c == ' ' ? bit : 0;
    masks.line_feed |= c == '\n' ? bit : 0;
    masks.equals |= c == '=' ? bit : 0;
    masks.upper |= c >= 'A' && c <= 'Z' ? bit : 0;
  }
  masks.inside = ~std::uint64_t{0};
  return masks;
}
#endif

#if defined(TIDY_PATHS_WIDE_VECTORS)
TIDY_PATHS_WIDE block_masks classify_block_wide(const char* bytes) {
  __m512i v = _mm512_loadu_si512(bytes);
  block_masks masks;
  masks.slash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('/'));
  masks.space = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' '));
  masks.line_feed = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
  masks.equals = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('='));
  masks.upper = _mm512_cmplt_epu8_mask(
      _mm512_sub_epi8(v, _mm512_set1_epi8('A')), _mm512_set1_epi8(26));
  masks.inside = ~std::uint64_t{0};
  return masks;
}
#endif

block_masks classify_bytes(const char* bytes) {
#if defined(TIDY_PATHS_WIDE_VECTORS)
  if (use_wide_vectors)
    return classify_block_wide(bytes);
#endif
  return classify_block(bytes);
}

// The masks of block `k`; a last, partial block is read through a copy
// padded with bytes of no class, and blocks past the end have none.
block_masks classify(const std::string& text, std::size_t k) {
  std::size_t start = k * block_size;
  if (start >= text.size())
    return block_masks();
  if (text.size() - start >= block_size) {
    return classify_bytes(text.data() + start);
  }
  std::size_t left = text.size() - start;
  char padded[block_size] = {};
  std::memcpy(padded, text.data() + start, left);
  block_masks masks = classify_bytes(padded);
  masks.inside = (std::uint64_t{1} << left) - 1;
  return masks;
}

std::size_t block_count(const std::string& text) {
  return (text.size() + block_size - 1) / block_size;
}

// Turns each backslash before the last byte into a slash, from `from` to
// `to`. Branch-free, so that it runs as vector code.
void replace_backslashes_between(char* from, char* to) {
  for (char* p = from; p < to; ++p) {
    *p = *p == '\\' ? '/' : *p;
  }
}

// The same within block `k`, which may lie past the end.
void replace_backslashes_in_block(std::string& text, std::size_t k) {
  std::size_t start = k * block_size;
  if (start + 1 >= text.size())
    return;
  std::size_t end =
      start + block_size < text.size() ? start + block_size : text.size() - 1;
  replace_backslashes_between(text.data() + start, text.data() + end);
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

std::uint64_t top_bit(std::uint64_t bits) {
  return bits >> 63;
}

// Whether each quarter of the block has a bit: then no two bits are 32 or
// more positions apart, and across three such blocks no run reaches the
// scan reach. Most text is so dense with stops that the reach can then be
// left out.
bool in_every_quarter(std::uint64_t bits) {
  constexpr std::uint64_t quarter_low = 0x0001000100010001ull;
  constexpr std::uint64_t quarter_high = 0x8000800080008000ull;
  // A quarter is zero exactly when the subtraction borrows through it.
  return ((bits - quarter_low) & ~bits & quarter_high) == 0;
}

std::uint64_t reverse_bits(std::uint64_t bits) {
  bits = __builtin_bswap64(bits);
  bits = ((bits >> 4) & 0x0f0f0f0f0f0f0f0full) |
         ((bits & 0x0f0f0f0f0f0f0f0full) << 4);
  bits = ((bits >> 2) & 0x3333333333333333ull) |
         ((bits & 0x3333333333333333ull) << 2);
  return ((bits >> 1) & 0x5555555555555555ull) |
         ((bits & 0x5555555555555555ull) << 1);
}

// Adds `a`, `b` and `carry` as 64-bit words; `carry` becomes the carry out.
std::uint64_t add_with_carry(std::uint64_t a, std::uint64_t b,
                             std::uint64_t& carry) {
  std::uint64_t sum = a + b;
  std::uint64_t out = sum < a;
  std::uint64_t total = sum + carry;
  carry = out | (total < sum);
  return total;
}

// The positions of `current` that have a bit of `current` or of the word
// before it, `previous`, from 1 to 49 positions below them.
std::uint64_t within_reach_after(std::uint64_t previous,
                                 std::uint64_t current) {
  // Doubling: after each step, a bit stands for the bits from 0 to 2^s-1
  // positions below it. Only the bits of `previous` that reach `current`
  // need to be right, so its own lower bits may be left incomplete.
  std::uint64_t high = current;
  std::uint64_t low = previous;
  for (unsigned shift = 1; shift <= 16; shift *= 2) {
    high |= (high << shift) | (low >> (64 - shift));
    low |= low << shift;
  }
  // From 0 to 31 below; now to 48, and one further for 1 to 49.
  high |= (high << 17) | (low >> 47);
  low |= low << 17;
  return (high << 1) | top_bit(low);
}

// The mirror image: bits of `current` or of the word after it, `next`,
// from 1 to 49 positions above them.
std::uint64_t within_reach_before(std::uint64_t current, std::uint64_t next) {
  std::uint64_t low = current;
  std::uint64_t high = next;
  for (unsigned shift = 1; shift <= 16; shift *= 2) {
    low |= (low >> shift) | (high << (64 - shift));
    high |= high >> shift;
  }
  low |= (low >> 17) | (high << 47);
  high |= high >> 17;
  return (low >> 1) | (high << 63);
}

#if defined(TIDY_PATHS_WIDE_VECTORS)
TIDY_PATHS_WIDE void lower_marked_block_wide(char* block, std::uint64_t marks) {
  __m512i v = _mm512_loadu_si512(block);
  _mm512_storeu_si512(
      block, _mm512_mask_add_epi8(v, marks, v, _mm512_set1_epi8('a' - 'A')));
}
#endif

// Lowers the letters marked in `marks` in block `k`: without a branch per
// letter, whose count varies from block to block.
#if defined(__SSE2__)
void lower_marked_letters(std::string& text, std::size_t k,
                          std::uint64_t marks) {
  char* block = text.data() + k * block_size;
  if (text.size() - k * block_size < block_size) {
    for (; marks != 0; marks &= marks - 1)
      block[__builtin_ctzll(marks)] += 'a' - 'A';
    return;
  }
  if (marks == 0)
    return;
#if defined(TIDY_PATHS_WIDE_VECTORS)
  if (use_wide_vectors) {
    lower_marked_block_wide(block, marks);
    return;
  }
#endif
  // Each byte of the mask is spread over eight bytes, and each of those
  // keeps the bit of its own position.
  const __m128i bit_of_byte =
      _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  for (int lane = 0; lane < 4; ++lane) {
    auto bits = static_cast<int>((marks >> (16 * lane)) & 0xffff);
    __m128i spread = _mm_cvtsi32_si128(bits);
    spread = _mm_unpacklo_epi8(spread, spread);
    spread = _mm_unpacklo_epi16(spread, spread);
    spread = _mm_unpacklo_epi32(spread, spread);
    __m128i chosen =
        _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_byte), bit_of_byte);
    auto* at = reinterpret_cast<__m128i*>(block + 16 * lane);
    __m128i v = _mm_loadu_si128(at);
    v = _mm_add_epi8(v, _mm_and_si128(chosen, _mm_set1_epi8('a' - 'A')));
    _mm_storeu_si128(at, v);
  }
}
#else
void lower_marked_letters(std::string& text, std::size_t k,
                          std::uint64_t marks) {
  char* block = text.data() + k * block_size;
  for (; marks != 0; marks &= marks - 1) {
    block[__builtin_ctzll(marks)] += 'a' - 'A';
  }
}
#endif

// The messages of one block, as events at its positions. A position has
// at most two: one in the first slot, written first, and one in the
// second. Where `first_other` or `second_other` has a bit, that slot takes
// its other message.
struct block_events {
  std::uint64_t first = 0;
  std::uint64_t first_other = 0;
  std::uint64_t second = 0;
  std::uint64_t second_other = 0;
};

// The messages of a pass: the first slot's and its other, the second
// slot's and its other. A 15-byte message lacks the digit of the others.
struct pass_messages {
  const char* first;
  const char* first_other;
  const char* second;
  const char* second_other;
};

// The most that the events of one block write, with room for the last
// message copied whole.
constexpr std::size_t most_per_block = 2 * block_size * message_size;

struct message_copy {
  char bytes[message_size];
};

// Copies of fixed size compile to a pair of moves; each message is copied
// whole and the output advanced by its size only when the event is there,
// so that the loop has no branch but its own. The masks are taken by value:
// through a reference, every store of a message would force a reload.
template <unsigned first_size>
char* write_events_portably(char* to, block_events events,
                            const pass_messages& messages) {
  message_copy first[2];
  message_copy second[2];
  std::memcpy(&first[0], messages.first, message_size);
  std::memcpy(&first[1], messages.first_other, message_size);
  std::memcpy(&second[0], messages.second, message_size);
  std::memcpy(&second[1], messages.second_other, message_size);
  for (std::uint64_t at = events.first | events.second; at != 0; at &= at - 1) {
    std::uint64_t bit = at & (0 - at);
    std::memcpy(to, &first[(events.first_other & bit) != 0], message_size);
    to += (events.first & bit) != 0 ? first_size : 0;
    std::memcpy(to, &second[(events.second_other & bit) != 0], message_size);
    to += (events.second & bit) != 0 ? message_size : 0;
  }
  return to;
}

#if defined(TIDY_PATHS_WIDE_VECTORS)

// All messages are one text but for the digit at this offset, which the
// 15-byte one lacks: it is written as the others with a placeholder there,
// and the placeholder is squeezed out.
constexpr unsigned digit_offset = 11;
constexpr char no_digit = 1;

char digit_of(const char* message) {
  return message[digit_offset] == '.' ? no_digit : message[digit_offset];
}

// The constant vectors of the wide writer for one pass.
struct wide_pass {
  explicit wide_pass(const pass_messages& messages) {
    for (int j = 0; j < 64; ++j) {
      // Slot 2i is position i's first event, slot 2i+1 its second.
      interleave[0][j] = static_cast<char>(j / 2 + (j % 2) * 64);
      interleave[1][j] = static_cast<char>(32 + j / 2 + (j % 2) * 64);
      byte_index[j] = static_cast<char>(j);
      bool digit = j % 16 == digit_offset;
      group_index[j] = static_cast<char>(digit ? 64 + j / 16 : j);
      group_step[j] = digit ? 4 : 0;
      text[j] = messages.second[j % 16];
    }
    first = digit_of(messages.first);
    first_other = digit_of(messages.first_other);
    second = digit_of(messages.second);
    second_other = digit_of(messages.second_other);
  }
  alignas(64) char interleave[2][64];
  alignas(64) char byte_index[64];
  // Of the message text and the digits: the text, and in each message
  // the digit of its unit; the step to the next group of four.
  alignas(64) char group_index[64];
  alignas(64) char group_step[64];
  alignas(64) char text[64];  // four messages with a digit
  char first, first_other, second, second_other;
};

// Packs the digit of each event of the block, in order: the first 64 in
// `low`, the rest in `high`. Returns how many there are.
TIDY_PATHS_WIDE int pack_digits(const block_events& events,
                                const wide_pass& pass, __m512i& low,
                                __m512i& high) {
  __m512i first =
      _mm512_mask_blend_epi8(events.first_other, _mm512_set1_epi8(pass.first),
                             _mm512_set1_epi8(pass.first_other));
  first = _mm512_maskz_mov_epi8(events.first, first);
  __m512i second =
      _mm512_mask_blend_epi8(events.second_other, _mm512_set1_epi8(pass.second),
                             _mm512_set1_epi8(pass.second_other));
  second = _mm512_maskz_mov_epi8(events.second, second);
  // Slots 0 to 63 and 64 to 127, each packed on its own.
  __m512i slots_low = _mm512_permutex2var_epi8(
      first, _mm512_load_si512(pass.interleave[0]), second);
  __m512i slots_high = _mm512_permutex2var_epi8(
      first, _mm512_load_si512(pass.interleave[1]), second);
  __mmask64 low_used = _mm512_test_epi8_mask(slots_low, slots_low);
  __mmask64 high_used = _mm512_test_epi8_mask(slots_high, slots_high);
  slots_low = _mm512_maskz_compress_epi8(low_used, slots_low);
  slots_high = _mm512_maskz_compress_epi8(high_used, slots_high);
  // Then joined: byte j of the upper part moves to j + low_count.
  auto low_count = static_cast<char>(__builtin_popcountll(low_used));
  __m512i byte_index = _mm512_load_si512(pass.byte_index);
  // The masked form: GCC 12's plain one warns of an undefined operand.
  high = _mm512_maskz_permutexvar_epi8(
      ~__mmask64{0}, _mm512_sub_epi8(byte_index, _mm512_set1_epi8(low_count)),
      slots_high);
  low = _mm512_mask_blend_epi8(
      _mm512_cmpge_epu8_mask(byte_index, _mm512_set1_epi8(low_count)),
      slots_low, high);
  return low_count + __builtin_popcountll(high_used);
}

// Writes the messages of the units from `done` to `end` of `digits`, four
// a group, each group picked from the message text and the digits by one
// permutation. Where a pass has a message without a digit, the
// placeholders are squeezed out before the store.
template <bool has_no_digit>
TIDY_PATHS_WIDE char* write_groups(char* to, __m512i digits, int done, int end,
                                   const wide_pass& pass) {
  __m512i text = _mm512_load_si512(pass.text);
  __m512i index = _mm512_load_si512(pass.group_index);
  __m512i step = _mm512_load_si512(pass.group_step);
  constexpr __mmask64 digit_bytes = 0x0800080008000800ull;
  for (; done < end; done += 4) {
    __m512i group = _mm512_permutex2var_epi8(text, index, digits);
    index = _mm512_add_epi8(index, step);
    if (has_no_digit) {
      __mmask64 kept =
          ~(_mm512_cmpeq_epi8_mask(group, _mm512_set1_epi8(no_digit)) &
            digit_bytes);
      int units = end - done;
      if (units < 4)
        kept = _bzhi_u64(kept, static_cast<unsigned>(16 * units));
      _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(kept, group));
      to += __builtin_popcountll(kept);
    } else {
      _mm512_storeu_si512(to, group);
      to += 4 * message_size;
    }
  }
  return to;
}

// With 512-bit vectors a block's messages are made without a branch per
// event: the digits of the events are packed in order, and each group of
// four becomes four messages in one register.
template <bool has_no_digit>
TIDY_PATHS_WIDE char* write_events_wide(char* to, const block_events& events,
                                        const wide_pass& pass) {
  __m512i low;
  __m512i high;
  int count = pack_digits(events, pass, low, high);
  char* start = to;
  to = write_groups<has_no_digit>(to, low, 0, count < 64 ? count : 64, pass);
  if (count > 64)
    to = write_groups<has_no_digit>(to, high, 0, count - 64, pass);
  return has_no_digit ? to : start + count * message_size;
}
#endif  // TIDY_PATHS_WIDE_VECTORS

const pass_messages before_messages = {
    slash_before_message, slash_before_message, lowered_before_message,
    stop_before_message};

const pass_messages after_messages = {lowered_after_message,
                                      slash_after_message, stop_after_message,
                                      stop_after_message};

#if defined(TIDY_PATHS_WIDE_VECTORS)
const wide_pass wide_before(before_messages);
const wide_pass wide_after(after_messages);
#endif

// Writes the messages of the events at `to`; returns the end.
template <unsigned first_size>
char* write_events_to(char* to, const block_events& events,
                      const pass_messages& messages) {
#if defined(TIDY_PATHS_WIDE_VECTORS)
  if (use_wide_vectors) {
    if (&messages == &before_messages)
      return write_events_wide<true>(to, events, wide_before);
    return write_events_wide<false>(to, events, wide_after);
  }
#endif
  return write_events_portably<first_size>(to, events, messages);
}

template <unsigned first_size>
void write_events(console_output& out, const block_events& events,
                  const pass_messages& messages) {
  if ((events.first | events.second) == 0)
    return;
  if (out.block.size() - out.used < most_per_block + message_size) {
    flush_console(out);
    if (out.block.size() < most_per_block + message_size) {
      char staged[most_per_block + message_size];
      char* end = write_events_to<first_size>(staged, events, messages);
      write_console(out, staged, static_cast<std::size_t>(end - staged));
      return;
    }
  }
  char* start = out.block.data() + out.used;
  char* end = write_events_to<first_size>(start, events, messages);
  out.used += static_cast<std::size_t>(end - start);
}

// What the backward scans need of a block beyond its masks. Their runs
// are found on the bits in reverse order.
struct backward_block {
  block_masks masks;
  std::uint64_t stops = 0;    // space, slash
  std::uint64_t visited = 0;  // slashes that are visited
  std::uint64_t scanned = 0;  // visited slashes not right after a line feed
  std::uint64_t open_reversed = 0;  // not stops
  std::uint64_t scanned_reversed = 0;
};

backward_block backward_view(const block_masks& masks, std::uint64_t visited,
                             std::uint64_t line_feed_before) {
  backward_block block;
  block.masks = masks;
  block.stops = masks.slash | masks.space;
  block.visited = visited;
  block.scanned = visited & ~((masks.line_feed << 1) | line_feed_before);
  block.open_reversed = reverse_bits(~block.stops);
  block.scanned_reversed = reverse_bits(block.scanned);
  return block;
}

// The backward runs of a block, bit-reversed. A run starts before each
// scanned slash, unless a stop stands there; `next_scanned` holds the
// slashes of the block after. A carry from the reversed word after comes
// in through `carry` and goes on to the word before.
std::uint64_t reversed_backward_runs(const backward_block& block,
                                     std::uint64_t next_scanned,
                                     std::uint64_t& carry) {
  std::uint64_t open = block.open_reversed;
  std::uint64_t starts =
      ((block.scanned_reversed << 1) | (next_scanned & 1)) & open;
  return open & ~add_with_carry(open, starts, carry);
}

// For each slash, lowers the letters before it back to a space or slash.
// Block k's runs need block k+1, where the slash ending a run may stand.
//
// With `replacing`, the backslashes of each block are turned into slashes
// just before the block is classed: the first pass in the same sweep.
void lower_before_slashes_in(std::string& text, console_output& out,
                             bool replacing) {
  auto view = [&text, replacing](std::size_t k, std::uint64_t line_feed) {
    if (replacing)
      replace_backslashes_in_block(text, k);
    block_masks masks = classify(text, k);
    return backward_view(masks, visited_slashes(text, k, masks.slash),
                         line_feed);
  };
  std::size_t blocks = block_count(text);
  backward_block current = view(0, 0);
  std::uint64_t previous_stops = 0;
  std::uint64_t previous_runs = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    backward_block next = view(k + 1, top_bit(current.masks.line_feed));
    // A run that comes down from block k+2 through all of block k+1 is
    // longer than the reach when it gets here: block k+1's own carry,
    // without any from further up, is the one that matters.
    std::uint64_t carry = 0;
    reversed_backward_runs(next, 0, carry);
    std::uint64_t runs =
        reverse_bits(reversed_backward_runs(current, next.scanned, carry));
    // Where stops are dense, every run is shorter than the reach and
    // every scan meets its stop.
    std::uint64_t stop_met = current.scanned;
    if (!in_every_quarter(previous_stops) || !in_every_quarter(current.stops) ||
        !in_every_quarter(next.stops)) {
      runs &= within_reach_before(current.scanned, next.scanned);
      stop_met &= within_reach_after(previous_stops, current.stops);
    }

    std::uint64_t lowered = runs & current.masks.upper;
    std::uint64_t run_starts = runs & ~((runs << 1) | top_bit(previous_runs));
    std::uint64_t stop_before = (current.stops << 1) | top_bit(previous_stops);
    block_events events;
    events.first = run_starts | (current.scanned & stop_before) |
                   (current.visited & ~current.scanned);
    events.second_other = stop_met;
    events.second = lowered | events.second_other;
    write_events<sizeof slash_before_message - 1>(out, events, before_messages);
    lower_marked_letters(text, k, lowered);

    previous_stops = current.stops;
    previous_runs = runs;
    current = next;
  }
}

// What the forward scans need of a block beyond its masks.
struct forward_block {
  block_masks masks;
  std::uint64_t stops = 0;  // line feed, slash, space, equals sign, the end
  std::uint64_t visited = 0;
};

forward_block forward_view(const std::string& text, std::size_t k) {
  forward_block block;
  block.masks = classify(text, k);
  block.stops = block.masks.slash | block.masks.space | block.masks.line_feed |
                block.masks.equals | ~block.masks.inside;
  block.visited = visited_slashes(text, k, block.masks.slash);
  return block;
}

// For each slash, lowers the letters after it up to a line feed, slash,
// space or equals sign. A loaded text ends with a line feed, which stops
// every run; the end of the text stops one as well, silently.
void lower_after_slashes_in(std::string& text, console_output& out) {
  std::size_t blocks = block_count(text);
  forward_block current = forward_view(text, 0);
  std::uint64_t previous_stops = 0;
  std::uint64_t previous_scanned = 0;
  std::uint64_t carry = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    forward_block next = forward_view(text, k + 1);
    std::uint64_t line_feed_after =
        (current.masks.line_feed >> 1) | (next.masks.line_feed << 63);
    std::uint64_t scanned = current.visited & ~line_feed_after;
    std::uint64_t open = ~current.stops;
    std::uint64_t starts = ((scanned << 1) | top_bit(previous_scanned)) & open;
    std::uint64_t runs = open & ~add_with_carry(open, starts, carry);
    // The stop message goes after the last position a scan examined
    // before its stop: a stop within the text and within the reach. Where
    // stops are dense, every run is shorter than the reach.
    std::uint64_t reach_after = ~std::uint64_t{0};
    if (!in_every_quarter(previous_stops) || !in_every_quarter(current.stops) ||
        !in_every_quarter(next.stops)) {
      std::uint64_t reach = within_reach_after(previous_scanned, scanned);
      runs &= reach;
      reach_after = (reach >> 1) | (std::uint64_t{(scanned >> 15) != 0} << 63);
    }
    std::uint64_t stop_after = (current.stops >> 1) | (next.stops << 63);
    std::uint64_t inside_after =
        (current.masks.inside >> 1) | (next.masks.inside << 63);
    std::uint64_t lowered = runs & current.masks.upper;
    block_events events;
    events.first = current.visited | lowered;
    events.first_other = current.visited;
    events.second = (runs | scanned) & stop_after & inside_after & reach_after;
    write_events<message_size>(out, events, after_messages);
    lower_marked_letters(text, k, lowered);

    previous_stops = current.stops;
    previous_scanned = scanned;
    current = next;
  }
}

}  // namespace

void replace_backslashes(std::string& text) {
  if (text.size() >= 2)
    replace_backslashes_between(text.data(), text.data() + text.size() - 1);
}

void lower_before_slashes(std::string& text, console_output& out) {
  if (text.size() >= 3)
    lower_before_slashes_in(text, out, false);
}

void lower_after_slashes(std::string& text, console_output& out) {
  if (text.size() >= 3)
    lower_after_slashes_in(text, out);
}

// The first two passes run in one sweep: the second looks at no block
// that the first has not yet done.
void normalize_path_text(std::string& text, console_output& out) {
  if (text.size() < 3) {
    replace_backslashes(text);
    return;
  }
  lower_before_slashes_in(text, out, true);
  lower_after_slashes(text, out);
}
