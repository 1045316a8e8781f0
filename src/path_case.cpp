#include "path_case.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

constexpr std::size_t block_size = 64;
constexpr unsigned message_size = 16;

// Bit i of each mask stands for byte i of a block.
struct block_masks {
  std::uint64_t slash = 0;
  std::uint64_t line_feed = 0;
  std::uint64_t upper = 0;   // A to Z
  std::uint64_t stops = 0;   // of the backward or of the forward scans
  std::uint64_t inside = 0;  // positions within the text
};

// Which stops a block is classed for: a space or slash ends a backward
// scan; a line feed, slash, space or equals sign a forward one.
enum class scan_direction { backward, forward };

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
  unsigned first_size;
};

const pass_messages before_messages = {
    slash_before_message, slash_before_message, lowered_before_message,
    stop_before_message, sizeof slash_before_message - 1};

const pass_messages after_messages = {lowered_after_message,
                                      slash_after_message, stop_after_message,
                                      stop_after_message, message_size};

// The most that the events of one block write, with room for the last
// message copied whole.
constexpr std::size_t most_per_block = 2 * block_size * message_size;

#if defined(__SSE2__)
std::uint64_t lane_bits(__m128i matches, int lane) {
  return static_cast<std::uint64_t>(
             static_cast<std::uint16_t>(_mm_movemask_epi8(matches)))
         << (16 * lane);
}

block_masks classify_block(const char* bytes, scan_direction direction) {
  block_masks masks;
  for (int lane = 0; lane < 4; ++lane) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * lane));
    // A to Z moved to the bottom of the signed bytes, -128 to -103.
    __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(128 - 'A')),
                                   _mm_set1_epi8(-128 + 26));
    __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    __m128i line_feed = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    __m128i stops = _mm_or_si128(slash, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    if (direction == scan_direction::forward) {
      stops = _mm_or_si128(stops, line_feed);
      stops = _mm_or_si128(stops, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    }
    masks.slash |= lane_bits(slash, lane);
    masks.line_feed |= lane_bits(line_feed, lane);
    masks.upper |= lane_bits(upper, lane);
    masks.stops |= lane_bits(stops, lane);
  }
  masks.inside = ~std::uint64_t{0};
  return masks;
}

// Lowers the marked letters of a whole block without a branch per
// letter, whose count varies from block to block: each byte of the mask
// is spread over eight bytes, and each of those keeps the bit of its
// own position.
void lower_block(char* block, std::uint64_t marks) {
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
block_masks classify_block(const char* bytes, scan_direction direction) {
  block_masks masks;
  bool forward = direction == scan_direction::forward;
  for (std::size_t i = 0; i < block_size; ++i) {
    char c = bytes[i];
    std::uint64_t bit = std::uint64_t{1} << i;
    bool stop = c == '/' || c == ' ' || (forward && (c == '\n' || c == '='));
    masks.slash |= c == '/' ? bit : 0;
    masks.line_feed |= c == '\n' ? bit : 0;
    masks.upper |= c >= 'A' && c <= 'Z' ? bit : 0;
    masks.stops |= stop ? bit : 0;
  }
  masks.inside = ~std::uint64_t{0};
  return masks;
}

void lower_block(char* block, std::uint64_t marks) {
  for (; marks != 0; marks &= marks - 1)
    block[__builtin_ctzll(marks)] += 'a' - 'A';
}
#endif

struct message_copy {
  char bytes[message_size];
};

// Copies of fixed size compile to a pair of moves; each message is
// copied whole and the output advanced by its size only when the event
// is there, so that the loop has no branch but its own. The masks are
// taken by value: through a reference, every store of a message would
// force a reload. The builtin is named because a fortified memcpy, which can
// check nothing here (the room is checked before, in write_events), would keep
// this loop from being inlined into the sweeps.
char* write_events_at(char* to, block_events events,
                      const pass_messages& messages) {
  message_copy first[2];
  message_copy second[2];
  __builtin_memcpy(&first[0], messages.first, message_size);
  __builtin_memcpy(&first[1], messages.first_other, message_size);
  __builtin_memcpy(&second[0], messages.second, message_size);
  __builtin_memcpy(&second[1], messages.second_other, message_size);
  unsigned first_size = messages.first_size;
  for (std::uint64_t at = events.first | events.second; at != 0; at &= at - 1) {
    std::uint64_t bit = at & (0 - at);
    __builtin_memcpy(to, &first[(events.first_other & bit) != 0], message_size);
    to += (events.first & bit) != 0 ? first_size : 0;
    __builtin_memcpy(to, &second[(events.second_other & bit) != 0],
                     message_size);
    to += (events.second & bit) != 0 ? message_size : 0;
  }
  return to;
}

// The masks of block `k`; a last, partial block is read through a copy
// padded with bytes of no class, and blocks past the end have none.
block_masks classify(const std::string& text, std::size_t k,
                     scan_direction direction) {
  std::size_t start = k * block_size;
  if (start >= text.size())
    return block_masks();
  if (text.size() - start >= block_size) {
    return classify_block(text.data() + start, direction);
  }
  std::size_t left = text.size() - start;
  char padded[block_size] = {};
  std::memcpy(padded, text.data() + start, left);
  block_masks masks = classify_block(padded, direction);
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

// The positions of a block from which a scan reaches the block before.
constexpr std::uint64_t reach_mask = (std::uint64_t{1} << scan_reach) - 1;

std::uint64_t top_bit(std::uint64_t bits) {
  return bits >> 63;
}

// One bit a byte of `bits`: whether the byte has a bit set.
unsigned occupied_bytes(std::uint64_t bits) {
  bits |= bits >> 4;
  bits |= bits >> 2;
  bits |= bits >> 1;
  bits &= 0x0101010101010101ull;
  return static_cast<unsigned>((bits * 0x0102040810204080ull) >> 56);
}

// Whether every five bytes in a row of three blocks hold a stop, given
// one bit a byte for their stops. Then no two stops lie more than 47
// positions apart: every run of the block in the middle is shorter than
// the reach, and every scan from it meets its stop, so the reach can be
// left out. Most text is that dense with stops.
bool stops_are_dense(unsigned occupied) {
  unsigned empty = ~occupied;
  unsigned five_empty =
      empty & empty >> 1 & empty >> 2 & empty >> 3 & empty >> 4;
  return (five_empty & 0xfffff) == 0;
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

static_assert(scan_reach == 49,
              "the reach is left out where stops lie at most 47 apart, and "
              "the doubling steps below cover 1 to 49 positions");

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

// Lowers the letters marked in `marks` in block `k`.
void lower_marked_letters(std::string& text, std::size_t k,
                          std::uint64_t marks) {
  char* block = text.data() + k * block_size;
  if (text.size() - k * block_size < block_size) {
    for (; marks != 0; marks &= marks - 1)
      block[__builtin_ctzll(marks)] += 'a' - 'A';
  } else if (marks != 0) {
    lower_block(block, marks);
  }
}

void write_events(console_output& out, const block_events& events,
                  const pass_messages& messages) {
  if ((events.first | events.second) == 0)
    return;
  if (out.block.size() - out.used < most_per_block + message_size) {
    flush_console(out);
    if (out.block.size() < most_per_block + message_size) {
      char staged[most_per_block + message_size];
      char* end = write_events_at(staged, events, messages);
      write_console(out, staged, static_cast<std::size_t>(end - staged));
      return;
    }
  }
  char* start = out.block.data() + out.used;
  char* end = write_events_at(start, events, messages);
  out.used += static_cast<std::size_t>(end - start);
}

// What the backward scans need of a block beyond its masks.
struct backward_block {
  block_masks masks;          // its stops: space, slash
  std::uint64_t visited = 0;  // slashes that are visited
  std::uint64_t scanned = 0;  // visited slashes not right after a line feed
};

backward_block backward_view(const block_masks& masks, std::uint64_t visited,
                             std::uint64_t line_feed_before) {
  backward_block block;
  block.masks = masks;
  block.visited = visited;
  block.scanned = visited & ~((masks.line_feed << 1) | line_feed_before);
  return block;
}

// Whether a run of the block goes on into the block before: when its
// lowest stop is a scanned slash with positions below it.
std::uint64_t backward_run_leaves(const backward_block& block) {
  std::uint64_t lowest_stop = block.masks.stops & (0 - block.masks.stops);
  return (lowest_stop & block.scanned & ~std::uint64_t{1}) != 0;
}

// The backward runs of a block. A run starts before each scanned slash,
// unless a stop stands there; `next_scanned` holds the slashes of the
// block after, and `run_enters` whether a run comes down from there. On
// the bits in reverse order, the runs are the carries of an addition.
std::uint64_t backward_runs(const backward_block& block,
                            std::uint64_t next_scanned,
                            std::uint64_t run_enters) {
  std::uint64_t open = reverse_bits(~block.masks.stops);
  std::uint64_t starts =
      ((reverse_bits(block.scanned) << 1) | (next_scanned & 1)) & open;
  return reverse_bits(open & ~add_with_carry(open, starts, run_enters));
}

// For each slash, lowers the letters before it back to a space or slash.
// Block k's runs need block k+1, where the slash ending a run may stand.
//
// With `replacing`, the backslashes of each block are turned into slashes
// just before the block is classed: the first pass in the same sweep.
//
// Returns whether it lowered any letter.
bool sweep_before_slashes(std::string& text, console_output& out,
                          bool replacing) {
  auto view = [&text, replacing](std::size_t k, std::uint64_t line_feed) {
    if (replacing)
      replace_backslashes_in_block(text, k);
    block_masks masks = classify(text, k, scan_direction::backward);
    return backward_view(masks, visited_slashes(text, k, masks.slash),
                         line_feed);
  };
  std::size_t blocks = block_count(text);
  backward_block current = view(0, 0);
  std::uint64_t previous_stops = 0;
  unsigned occupied = occupied_bytes(current.masks.stops) << 8;
  std::uint64_t previous_runs = 0;
  std::uint64_t any_lowered = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    backward_block next = view(k + 1, top_bit(current.masks.line_feed));
    occupied |= occupied_bytes(next.masks.stops) << 16;
    // Without a slash here or one in the next block within reach of this
    // one, nothing happens here.
    if ((current.visited | (next.scanned & reach_mask)) == 0) {
      previous_stops = current.masks.stops;
      occupied >>= 8;
      previous_runs = 0;
      current = next;
      continue;
    }
    // A run that comes down from block k+2 through all of block k+1 is
    // longer than the reach when it gets here: only the runs of block
    // k+1's own slashes matter.
    std::uint64_t runs =
        backward_runs(current, next.scanned, backward_run_leaves(next));
    // Where stops are dense, every run is shorter than the reach and
    // every scan meets its stop.
    std::uint64_t stop_met = current.scanned;
    if (!stops_are_dense(occupied)) {
      runs &= within_reach_before(current.scanned, next.scanned);
      stop_met &= within_reach_after(previous_stops, current.masks.stops);
    }

    std::uint64_t lowered = runs & current.masks.upper;
    std::uint64_t run_starts = runs & ~((runs << 1) | top_bit(previous_runs));
    std::uint64_t stop_before =
        (current.masks.stops << 1) | top_bit(previous_stops);
    block_events events;
    events.first = run_starts | (current.scanned & stop_before) |
                   (current.visited & ~current.scanned);
    events.second_other = stop_met;
    events.second = lowered | events.second_other;
    write_events(out, events, before_messages);
    lower_marked_letters(text, k, lowered);
    any_lowered |= lowered;

    previous_stops = current.masks.stops;
    occupied >>= 8;
    previous_runs = runs;
    current = next;
  }
  return any_lowered != 0;
}

// What the forward scans need of a block beyond its masks.
struct forward_block {
  block_masks masks;  // its stops: line feed, slash, space, equals, the end
  std::uint64_t visited = 0;
};

forward_block forward_view(const std::string& text, std::size_t k) {
  forward_block block;
  block.masks = classify(text, k, scan_direction::forward);
  block.masks.stops |= ~block.masks.inside;
  block.visited = visited_slashes(text, k, block.masks.slash);
  return block;
}

// For each slash, lowers the letters after it up to a line feed, slash,
// space or equals sign. A loaded text ends with a line feed, which stops
// every run; the end of the text stops one as well, silently. Returns
// whether it lowered any letter.
bool sweep_after_slashes(std::string& text, console_output& out) {
  std::size_t blocks = block_count(text);
  forward_block current = forward_view(text, 0);
  unsigned occupied = occupied_bytes(current.masks.stops) << 8;
  std::uint64_t previous_scanned = 0;
  std::uint64_t carry = 0;
  std::uint64_t any_lowered = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    forward_block next = forward_view(text, k + 1);
    occupied |= occupied_bytes(next.masks.stops) << 16;
    // Without a slash here or one in the block before within reach of
    // this one, nothing happens here, and a run going on from before is
    // beyond the reach for good.
    if ((current.visited | (previous_scanned >> (block_size - scan_reach))) ==
        0) {
      occupied >>= 8;
      previous_scanned = 0;
      carry = 0;
      current = next;
      continue;
    }
    std::uint64_t line_feed_after =
        (current.masks.line_feed >> 1) | (next.masks.line_feed << 63);
    std::uint64_t scanned = current.visited & ~line_feed_after;
    std::uint64_t open = ~current.masks.stops;
    std::uint64_t starts = ((scanned << 1) | top_bit(previous_scanned)) & open;
    std::uint64_t runs = open & ~add_with_carry(open, starts, carry);
    // The stop message goes after the last position a scan examined
    // before its stop: a stop within the text and within the reach. Where
    // stops are dense, every run is shorter than the reach.
    std::uint64_t reach_after = ~std::uint64_t{0};
    if (!stops_are_dense(occupied)) {
      std::uint64_t reach = within_reach_after(previous_scanned, scanned);
      runs &= reach;
      reach_after =
          (reach >> 1) |
          (std::uint64_t{(scanned >> (block_size - scan_reach)) != 0} << 63);
    }
    std::uint64_t stop_after =
        (current.masks.stops >> 1) | (next.masks.stops << 63);
    std::uint64_t inside_after =
        (current.masks.inside >> 1) | (next.masks.inside << 63);
    std::uint64_t lowered = runs & current.masks.upper;
    block_events events;
    events.first = current.visited | lowered;
    events.first_other = current.visited;
    events.second = (runs | scanned) & stop_after & inside_after & reach_after;
    write_events(out, events, after_messages);
    lower_marked_letters(text, k, lowered);
    any_lowered |= lowered;

    occupied >>= 8;
    previous_scanned = scanned;
    current = next;
  }
  return any_lowered != 0;
}

}  // namespace

void replace_backslashes(std::string& text) {
  if (text.size() >= 2)
    replace_backslashes_between(text.data(), text.data() + text.size() - 1);
}

void lower_before_slashes(std::string& text, console_output& out) {
  if (text.size() >= 3)
    sweep_before_slashes(text, out, false);
}

void lower_after_slashes(std::string& text, console_output& out) {
  if (text.size() >= 3)
    sweep_after_slashes(text, out);
}

namespace {

// Whether the first pass has a backslash to replace.
bool has_backslash(const std::string& text) {
  return text.size() >= 2 &&
         std::memchr(text.data(), '\\', text.size() - 1) != nullptr;
}

}  // namespace

// The first two passes run in one sweep: the second looks at no block
// that the first has not yet done.
bool normalize_path_text(std::string& text, console_output& out) {
  bool changed = has_backslash(text);
  if (text.size() < 3) {
    replace_backslashes(text);
    return changed;
  }
  changed |= sweep_before_slashes(text, out, true);
  changed |= sweep_after_slashes(text, out);
  return changed;
}
