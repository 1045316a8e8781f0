// The forward scans of a block: for each visited slash, the run of
// positions after it up to a line feed, slash, space or equals sign,
// within the reach, with the letters to lower and the messages of the
// scans.
//
// A scan never passes a slash, so the runs never overlap, and a position
// belongs to the run of the nearest slash before it when no stop lies
// between. The runs are the carries of an addition: adding a one just
// after each slash to the mask of non-stop positions clears exactly the
// run up to the next stop, and sets the stop.
#ifndef TIDY_PATHS_FORWARD_RUNS_H_
#define TIDY_PATHS_FORWARD_RUNS_H_

#include <cstdint>

#include "block_messages.h"
#include "byte_classes.h"
#include "run_bits.h"

namespace TIDY_PATHS_VECTORS {

// What the forward scans need of a block beyond its classes.
struct forward_block {
  byte_classes classes;
  std::uint64_t visited = 0;  // slashes that are visited

  // Line feed, slash, space, equals sign, and the end of the text.
  std::uint64_t stops() const { return classes.forward_stops(); }
  std::uint64_t replaced() const { return classes.replaced; }
};

// The scans block after block, from the start of the text. A block's runs
// may come from slashes of the block before; what carries over is those
// slashes, the carry of the addition, and the density of stops around.
struct forward_scanner {
  std::uint64_t previous_scanned = 0;
  std::uint64_t carry = 0;
  stop_density density;

  // Starts with `current`, after a stretch without slashes.
  void restart(const forward_block& current) {
    previous_scanned = 0;
    carry = 0;
    density.occupied = occupied_bytes(current.stops()) << 16;
  }

  // Whether block `current` has anything to do: a slash of its own, or
  // one of the block before within reach of it.
  bool has_work(const forward_block& current, const forward_block&) const {
    return (current.visited |
            (previous_scanned >> (block_size - scan_reach))) != 0;
  }

  // Moves on to the block after `current`, which had nothing to do: a run
  // going on from before is beyond the reach for good.
  void pass(const forward_block&, const forward_block& next) {
    density.advance(next.stops());
    previous_scanned = 0;
    carry = 0;
  }

  block_result scan(const forward_block& current, const forward_block& next) {
    density.advance(next.stops());
    std::uint64_t line_feed_after =
        (current.classes.line_feed >> 1) | (next.classes.line_feed << 63);
    std::uint64_t scanned = current.visited & ~line_feed_after;
    std::uint64_t open = ~current.stops();
    std::uint64_t starts = ((scanned << 1) | top_bit(previous_scanned)) & open;
    std::uint64_t runs = open & ~add_with_carry(open, starts, carry);
    // The stop message goes after the last position a scan examined
    // before its stop: a stop within the text and within the reach. Where
    // stops are dense, every run is shorter than the reach.
    std::uint64_t reach_after = ~std::uint64_t{0};
    if (!density.dense()) {
      std::uint64_t reach = within_reach_after(previous_scanned, scanned);
      runs &= reach;
      reach_after =
          (reach >> 1) |
          (std::uint64_t{(scanned >> (block_size - scan_reach)) != 0} << 63);
    }
    std::uint64_t stop_after = (current.stops() >> 1) | (next.stops() << 63);
    std::uint64_t inside_after =
        (current.classes.inside >> 1) | (next.classes.inside << 63);
    block_result result;
    result.lowered = runs & current.classes.upper;
    result.events.first = current.visited | result.lowered;
    result.events.first_other = current.visited;
    result.events.second =
        (runs | scanned) & stop_after & inside_after & reach_after;
    previous_scanned = scanned;
    return result;
  }
};

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_FORWARD_RUNS_H_
