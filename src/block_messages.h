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
#include "console_output.h"
#include "run_bits.h"

namespace TIDY_PATHS_VECTORS {

constexpr unsigned message_size = 16;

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
// slot's and its other. A 15-byte message lacks the digit of the others.
// One of them is the body of the runs, written once a lowered letter:
// the first slot's own with `body_first`, else the second slot's own.
struct pass_messages {
  const char* first;
  const char* first_other;
  const char* second;
  const char* second_other;
  unsigned first_size;
  bool body_first;
};

// The most that the events of one block write, with room for the last
// messages copied whole.
constexpr std::size_t most_per_block = 2 * block_size * message_size;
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
    to += (events.second & bit) != 0 ? message_size : 0;
    return to;
  }

  message_copy first[2];
  message_copy second[2];
  unsigned first_size;
};

#if defined(TIDY_PATHS_AVX2)
// Where counting bits is one instruction, as with AVX2, the plain body
// messages, those of positions with no other, go out as runs: between two
// other events, all of them at once, four messages a copy.
inline char* write_events_at(char* to, block_events events,
                             const pass_messages& messages) {
  const slot_copies copies(messages);
  message_copy bodies[4];
  const message_copy& body =
      messages.body_first ? copies.first[0] : copies.second[0];
  for (message_copy& copy : bodies)
    copy = body;
  std::uint64_t body_events = messages.body_first
                                  ? events.first & ~events.first_other
                                  : events.second & ~events.second_other;
  std::uint64_t other_slot = messages.body_first ? events.second : events.first;
  std::uint64_t plain = body_events & ~other_slot;
  auto write_bodies = [&bodies](char* at, std::uint64_t marks) {
    auto count = static_cast<unsigned>(__builtin_popcountll(marks));
    for (unsigned i = 0; i < count; i += 4)
      __builtin_memcpy(at + message_size * i, bodies, sizeof bodies);
    return at + message_size * count;
  };
  for (std::uint64_t at = events.positions() & ~plain; at != 0; at &= at - 1) {
    std::uint64_t bit = lowest_bit(at);
    to = write_bodies(to, plain & (bit - 1));
    plain &= 0 - bit;
    to = copies.write_at(to, events, bit);
  }
  return write_bodies(to, plain);
}
#else
inline char* write_events_at(char* to, block_events events,
                             const pass_messages& messages) {
  const slot_copies copies(messages);
  for (std::uint64_t at = events.positions(); at != 0; at &= at - 1)
    to = copies.write_at(to, events, lowest_bit(at));
  return to;
}
#endif

inline void write_events(console_output& out, const block_events& events,
                         const pass_messages& messages) {
  if (events.positions() == 0)
    return;
  if (out.block.size() - out.used < most_per_block + copy_slack) {
    flush_console(out);
    if (out.block.size() < most_per_block + copy_slack) {
      char staged[most_per_block + copy_slack];
      char* end = write_events_at(staged, events, messages);
      write_console(out, staged, static_cast<std::size_t>(end - staged));
      return;
    }
  }
  char* start = out.block.data() + out.used;
  char* end = write_events_at(start, events, messages);
  out.used += static_cast<std::size_t>(end - start);
}

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_BLOCK_MESSAGES_H_
