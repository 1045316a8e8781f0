// Tables of byte shuffles, made by the compiler, for the vector code that
// packs or spreads the bytes of eight in one shuffle. They are data only:
// each piece of vector code that uses them is built for its own processor.
#ifndef TIDY_PATHS_BYTE_SHUFFLES_H_
#define TIDY_PATHS_BYTE_SHUFFLES_H_

#include <cstdint>

// For each byte value, the positions of its set bits, packed from the low
// end: the shuffle that keeps those bytes of eight, in order, and zeroes
// the rest; and how many it keeps.
struct packing_shuffles {
  alignas(8) std::uint8_t of[256][8];
  std::uint8_t kept[256];

  constexpr packing_shuffles() : of(), kept() {
    for (unsigned bits = 0; bits < 256; ++bits) {
      unsigned count = 0;
      for (std::uint8_t at = 0; at < 8; ++at) {
        if (bits & (1u << at))
          of[bits][count++] = at;
      }
      kept[bits] = static_cast<std::uint8_t>(count);
      while (count < 8)
        of[bits][count++] = 0x80;
    }
  }
};

inline constexpr packing_shuffles packing;

// For each byte value, marking the line feeds among eight bytes: the
// shuffle that writes the eight with a carriage return before each line
// feed, taken from the upper half of the vector, which holds carriage
// returns only; and how many bytes that makes.
struct line_end_shuffles {
  alignas(16) std::uint8_t of[256][16];
  std::uint8_t size[256];

  constexpr line_end_shuffles() : of(), size() {
    const std::uint8_t carriage_return = 8;
    for (unsigned line_feeds = 0; line_feeds < 256; ++line_feeds) {
      unsigned count = 0;
      for (std::uint8_t at = 0; at < 8; ++at) {
        if (line_feeds & (1u << at))
          of[line_feeds][count++] = carriage_return;
        of[line_feeds][count++] = at;
      }
      size[line_feeds] = static_cast<std::uint8_t>(count);
      while (count < 16)
        of[line_feeds][count++] = 0x80;
    }
  }
};

inline constexpr line_end_shuffles line_ends;

#endif  // TIDY_PATHS_BYTE_SHUFFLES_H_
