// Operations on the bit masks of blocks that both scanners of runs share:
// the carries that make runs, the reach, and the density of stops.
#ifndef TIDY_PATHS_RUN_BITS_H_
#define TIDY_PATHS_RUN_BITS_H_

#include <cstdint>

#include "scan_reach.h"

namespace TIDY_PATHS_VECTORS {

// The positions of a block from which a scan reaches the block before.
constexpr std::uint64_t reach_mask = (std::uint64_t{1} << scan_reach) - 1;

inline std::uint64_t top_bit(std::uint64_t bits) {
  return bits >> 63;
}

inline std::uint64_t lowest_bit(std::uint64_t bits) {
  return bits & (0 - bits);
}

// One bit a byte of `bits`: whether the byte has a bit set.
inline unsigned occupied_bytes(std::uint64_t bits) {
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
//
// Two stops with five empty bytes between them are at least 41 apart;
// with at most four, a stop at the first position of byte i and the next
// at the last of byte i + 5 are 47 apart, the most. Bytes from 0 on the
// left, of the 24:
//
//   occupied    100010001000100010001000   a stop in every five: dense
//   occupied    100010000001000100010001   bytes 5 to 10 empty
//   five_empty  000001100000000000000000   windows at 5 and 6: not dense
//
// Windows that start at bytes 0 to 19 are looked at: those are the ones
// that fit in the three blocks.
inline bool stops_are_dense(unsigned occupied) {
  unsigned empty = ~occupied;
  unsigned five_empty =
      empty & empty >> 1 & empty >> 2 & empty >> 3 & empty >> 4;
  return (five_empty & 0xfffff) == 0;
}

// Which bytes of three blocks in a row hold a stop, one bit a byte: the
// block before in the low byte, then the block, then the block after. A
// block not looked at counts as without stops, which leaves the reach in.
struct stop_density {
  unsigned occupied = 0;

  bool dense() const { return stops_are_dense(occupied); }
  // Moves on by one block; `next_stops` are those of the new block after.
  void advance(std::uint64_t next_stops) {
    occupied = (occupied >> 8) | (occupied_bytes(next_stops) << 16);
  }
};

inline std::uint64_t reverse_bits(std::uint64_t bits) {
  bits = __builtin_bswap64(bits);
  bits = ((bits >> 4) & 0x0f0f0f0f0f0f0f0full) |
         ((bits & 0x0f0f0f0f0f0f0f0full) << 4);
  bits = ((bits >> 2) & 0x3333333333333333ull) |
         ((bits & 0x3333333333333333ull) << 2);
  return ((bits >> 1) & 0x5555555555555555ull) |
         ((bits & 0x5555555555555555ull) << 1);
}

// Adds `a`, `b` and `carry` as 64-bit words; `carry` becomes the carry out.
inline std::uint64_t add_with_carry(std::uint64_t a, std::uint64_t b,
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
inline std::uint64_t within_reach_after(std::uint64_t previous,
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
inline std::uint64_t within_reach_before(std::uint64_t current,
                                         std::uint64_t next) {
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

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_RUN_BITS_H_
