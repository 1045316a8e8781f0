// The writing of a block's diagnostics. The scanners of runs give them as
// events at positions of the block, each placed where it keeps the order
// in which the scans write their messages, so that a block's messages are
// written by one loop over its event positions, not by one scan a slash
// with loops of varying length.
#ifndef TIDY_PATHS_BLOCK_MESSAGES_H_
#define TIDY_PATHS_BLOCK_MESSAGES_H_

#include <cstddef>
#include <cstdint>

#include "byte_classes.h"
#include "byte_shuffles.h"
#include "console_output.h"
#include "run_bits.h"

namespace TIDY_PATHS_VECTORS {

// Each message is a line between line ends, such as "\n...PARSING5...\n":
// 16 bytes with its digit, as the platform's output takes it, and copied
// in a unit of `message_size` bytes. On Windows its line ends are pairs,
// which the output would otherwise have to add to every message, so that
// the messages are made as they are written: 18 bytes, copied in 32.
#ifdef _WIN32
constexpr unsigned message_length = 18;
constexpr unsigned message_size = 32;
#else
constexpr unsigned message_length = 16;
constexpr unsigned message_size = 16;
#endif

// The messages of one block, as events at its positions. A position has
// at most two: one in the first slot, written first, and one in the
// second. Where `first_other` or `second_other` has a bit, that slot takes
// its other message.
//
// The positions keep the order of the scans' messages when they are
// written from the lowest up. The backward scan from the slash of
// "x Ab/" writes its slash message (1), one for the lowered A (2), and the
// one of its stop, the space (3); a run's lowered letters all write the
// same message, so only the first and the last must be in place:
//
//   text          x _ A b /    (_ the space)
//   first         . . 1 . .    the slash's message, at the run's foot
//   second        . . 2 . 3    each lowered letter's at its own position;
//                              the stop's, the other, at the slash
//   written       1 2 3
struct block_events {
  std::uint64_t first = 0;
  std::uint64_t first_other = 0;
  std::uint64_t second = 0;
  std::uint64_t second_other = 0;

  std::uint64_t positions() const { return first | second; }
};

// What the scans of a pass do in one block: the messages they write and
// the letters they lower.
struct block_result {
  block_events events;
  std::uint64_t lowered = 0;
};

// The messages of a pass: the first slot's and its other, the second
// slot's and its other, each with room for `message_size` bytes. A message
// of the first slot may lack the digit of the others, one byte shorter.
struct pass_messages {
  const char* first;
  const char* first_other;
  const char* second;
  const char* second_other;
  unsigned first_size;
};

// The most that the events of one position write, and of one block, with
// room for the last messages copied whole.
constexpr std::size_t most_per_position = 2 * message_size;
constexpr std::size_t most_per_block = block_size * most_per_position;
constexpr std::size_t copy_slack = 4 * message_size;

struct message_copy {
  char bytes[message_size];
};

// Copies of fixed size compile to a pair of moves; each message is copied
// whole and the output advanced by its size only when the event is there,
// so that the loop has no branch but its own. The masks are taken by
// value: through a reference, every store of a message would force a
// reload. The builtin is named because a fortified memcpy, which can check
// nothing here (the room is checked before, in write_events), would keep
// this loop from being inlined into the sweeps.
struct slot_copies {
  explicit slot_copies(const pass_messages& messages)
      : first_size(messages.first_size) {
    __builtin_memcpy(&first[0], messages.first, message_size);
    __builtin_memcpy(&first[1], messages.first_other, message_size);
    __builtin_memcpy(&second[0], messages.second, message_size);
    __builtin_memcpy(&second[1], messages.second_other, message_size);
  }

  // Writes the messages of the position `bit`.
  char* write_at(char* to, const block_events& events,
                 std::uint64_t bit) const {
    __builtin_memcpy(to, &first[(events.first_other & bit) != 0], message_size);
    to += (events.first & bit) != 0 ? first_size : 0;
    __builtin_memcpy(to, &second[(events.second_other & bit) != 0],
                     message_size);
    to += (events.second & bit) != 0 ? message_length : 0;
    return to;
  }

  message_copy first[2];
  message_copy second[2];
  unsigned first_size;
};

inline char* write_events_at(char* to, block_events events,
                             const pass_messages& messages) {
  const slot_copies copies(messages);
  for (std::uint64_t at = events.positions(); at != 0; at &= at - 1)
    to = copies.write_at(to, events, lowest_bit(at));
  return to;
}

inline void write_events(console_output& out, const block_events& events,
                         const pass_messages& messages) {
  if (events.positions() == 0)
    return;
  if (out.block.size() - out.used < most_per_block + copy_slack) {
    flush_console(out);
    if (out.block.size() < most_per_block + copy_slack) {
      char staged[most_per_block + copy_slack];
      char* end = write_events_at(staged, events, messages);
      gather_output_bytes(out, staged, static_cast<std::size_t>(end - staged));
      return;
    }
  }
  char* start = out.block.data() + out.used;
  char* end = write_events_at(start, events, messages);
  out.used += static_cast<std::size_t>(end - start);
}

#if defined(TIDY_PATHS_AVX2)
// With AVX2 the messages are written in two steps: the events of each
// block become one code a position, packed in the order of the positions
// without a branch; then a tight loop writes each code's messages with
// one copy and one add. The codes of many blocks are gathered first, so
// that the loop ends seldom.
//
// A code has a bit for each of the four masks of an event: 1 first,
// 2 first_other, 4 second, 8 second_other. Its entry holds the position's
// messages one after the other, its size their length:
//
//   code 5 (first, second)   "\n...PARSING...\n" "\n...PARSING2...\n"
//   code 13 (and the other)  "\n...PARSING...\n" "\n...PARSING3...\n"
struct message_codes {
  alignas(32) message_copy entries[16][2];
  std::uint8_t sizes[16];
  static constexpr unsigned stores = most_per_position / sizeof(__m256i);
  static_assert(sizeof entries[0] == most_per_position &&
                sizeof entries[0] % sizeof(__m256i) == 0);

  explicit message_codes(const pass_messages& messages) {
    for (unsigned code = 0; code < 16; ++code) {
      char* to = entries[code][0].bytes;
      __builtin_memset(to, 0, sizeof entries[code]);
      unsigned size = 0;
      if (code & 1) {
        __builtin_memcpy(to, code & 2 ? messages.first_other : messages.first,
                         messages.first_size);
        size = messages.first_size;
      }
      if (code & 4) {
        __builtin_memcpy(to + size,
                         code & 8 ? messages.second_other : messages.second,
                         message_length);
        size += message_length;
      }
      sizes[code] = static_cast<std::uint8_t>(size);
    }
  }

  // Writes the messages of `count` codes; each copy writes its entry's
  // 32 or 64 bytes, some of them past the messages, which the next copy
  // overwrites.
  char* write(char* to, const std::uint8_t* codes, std::size_t count) const {
    std::size_t i = 0;
    // Four codes a turn, read as one word: fewer loads and loop steps.
    for (; i + 4 <= count; i += 4) {
      std::uint32_t four;
      __builtin_memcpy(&four, codes + i, sizeof four);
      to = write_one(to, four & 0xff);
      to = write_one(to, (four >> 8) & 0xff);
      to = write_one(to, (four >> 16) & 0xff);
      to = write_one(to, four >> 24);
    }
    for (; i < count; ++i)
      to = write_one(to, codes[i]);
    return to;
  }

  char* write_one(char* to, unsigned code) const {
    const auto* entry = reinterpret_cast<const __m256i*>(entries[code]);
    for (unsigned i = 0; i < stores; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to) + i,
                          _mm256_load_si256(entry + i));
    }
    return to + sizes[code];
  }
};

// The code of each of 32 positions, one a byte, from the events' masks
// shifted down by `from`.
inline __m256i codes_of_positions(const block_events& events, unsigned from) {
  auto half = [from](std::uint64_t bits) {
    return static_cast<std::uint32_t>(bits >> from);
  };
  __m256i codes =
      _mm256_and_si256(bytes_of_bits(half(events.first)), _mm256_set1_epi8(1));
  codes = _mm256_or_si256(
      codes, _mm256_and_si256(bytes_of_bits(half(events.first_other)),
                              _mm256_set1_epi8(2)));
  codes = _mm256_or_si256(codes,
                          _mm256_and_si256(bytes_of_bits(half(events.second)),
                                           _mm256_set1_epi8(4)));
  return _mm256_or_si256(
      codes, _mm256_and_si256(bytes_of_bits(half(events.second_other)),
                              _mm256_set1_epi8(8)));
}

// Packs the codes of the 16 positions of `lane` whose bits are set in
// `kept` to `to`, in order; returns how many. Writes 16 bytes.
inline unsigned pack_codes(std::uint8_t* to, __m128i lane, unsigned kept) {
  unsigned low = kept & 0xff;
  unsigned high = kept >> 8;
  __m128i shuffle = _mm_unpacklo_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packing.of[low])),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packing.of[high])));
  // The second eight come from the lane's upper half; the bytes past the
  // kept ones stay zero either way.
  shuffle = _mm_add_epi8(shuffle, _mm_set_epi64x(0x0808080808080808ll, 0));
  __m128i packed = _mm_shuffle_epi8(lane, shuffle);
  auto count_low = static_cast<unsigned>(__builtin_popcount(low));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + count_low),
                   _mm_unpackhi_epi64(packed, packed));
  return count_low + static_cast<unsigned>(__builtin_popcount(high));
}

// The writer of a sweep's messages: codes gathered, block after block,
// and written when there are many or the sweep ends.
class event_writer {
 public:
  event_writer(console_output& out, const pass_messages& messages)
      : out_(out), messages_(messages) {}

  void add(const block_events& events) {
    std::uint64_t positions = events.positions();
    if (positions == 0)
      return;
    for (unsigned half = 0; half < 2; ++half) {
      __m256i codes = codes_of_positions(events, 32 * half);
      auto kept = static_cast<std::uint32_t>(positions >> (32 * half));
      count_ += pack_codes(codes_ + count_, _mm256_castsi256_si128(codes),
                           kept & 0xffff);
      count_ += pack_codes(codes_ + count_, _mm256_extracti128_si256(codes, 1),
                           kept >> 16);
    }
    if (count_ > gathered - block_size)
      finish();
  }

  // Writes the codes gathered.
  void finish() {
    const std::uint8_t* codes = codes_;
    std::size_t left = count_;
    count_ = 0;
    while (left > 0) {
      std::size_t room = out_.block.size() - out_.used;
      std::size_t fits =
          room > copy_slack ? (room - copy_slack) / most_per_position : 0;
      if (fits == 0 && out_.used > 0) {
        flush_console(out_);
        continue;
      }
      if (fits == 0) {
        write_staged(codes, left);
        return;
      }
      std::size_t now = left < fits ? left : fits;
      char* start = out_.block.data() + out_.used;
      out_.used +=
          static_cast<std::size_t>(messages_.write(start, codes, now) - start);
      codes += now;
      left -= now;
    }
  }

 private:
  // For an output block too small for a single code's copy.
  void write_staged(const std::uint8_t* codes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      char staged[most_per_position + copy_slack];
      char* end = messages_.write(staged, codes + i, 1);
      gather_output_bytes(out_, staged, static_cast<std::size_t>(end - staged));
    }
  }

  // Room for the codes of many blocks, and for one more block's, with the
  // 16 bytes that packing writes.
  static constexpr std::size_t gathered = 4096;

  console_output& out_;
  const message_codes messages_;
  std::uint8_t codes_[gathered + 16];
  std::size_t count_ = 0;
};
#else
// Without AVX2 each block's messages are written as they come.
class event_writer {
 public:
  event_writer(console_output& out, const pass_messages& messages)
      : out_(out), messages_(messages) {}

  void add(const block_events& events) {
    write_events(out_, events, messages_);
  }
  void finish() {}

 private:
  console_output& out_;
  const pass_messages& messages_;
};
#endif

// The writer of a sweep whose messages nobody sees: nothing to write, and
// nothing to prepare.
struct no_writer {
  no_writer(console_output&, const pass_messages&) {}
  void add(const block_events&) {}
  void finish() {}
};

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_BLOCK_MESSAGES_H_
