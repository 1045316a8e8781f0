// The backward scans of a block: for each visited slash, the run of
// positions below it back to a space or slash, within the reach, with the
// letters to lower and the messages of the scans.
//
// A scan never passes a slash, so the runs never overlap, and a position
// belongs to the run of the nearest slash above it when no stop lies
// between. On the bits in reverse order, the runs are the carries of an
// addition: adding a one at each run's start to the mask of non-stop
// positions clears exactly the run down to the next stop.
#ifndef TIDY_PATHS_BACKWARD_RUNS_H_
#define TIDY_PATHS_BACKWARD_RUNS_H_

#include <cstdint>

#include "block_messages.h"
#include "byte_classes.h"
#include "run_bits.h"

namespace TIDY_PATHS_VECTORS {

// What the backward scans need of a block beyond its classes.
struct backward_block {
  byte_classes classes;
  std::uint64_t visited = 0;  // slashes that are visited
  std::uint64_t scanned = 0;  // visited slashes not right after a line feed

  std::uint64_t stops() const { return classes.backward_stops(); }
  std::uint64_t line_feed() const { return classes.line_feed; }
  std::uint64_t replaced() const { return classes.replaced; }
  // Whether a run of the block goes on into the block before: when its
  // lowest stop is a scanned slash with positions below it.
  bool run_leaves() const {
    return (lowest_bit(stops()) & scanned & ~std::uint64_t{1}) != 0;
  }
};

// `visited` are the block's visited slashes; `line_feed_before` whether
// the byte before the block is a line feed.
inline backward_block backward_view(const byte_classes& classes,
                                    std::uint64_t visited,
                                    std::uint64_t line_feed_before) {
  backward_block block;
  block.classes = classes;
  block.visited = visited;
  block.scanned = visited & ~((classes.line_feed << 1) | line_feed_before);
  return block;
}

// The scans block after block, from the start of the text. A block's runs
// need the block after it, where the slash ending a run may stand; what
// carries over is the stops and the runs of the block before and the
// density of stops around.
struct backward_scanner {
  std::uint64_t previous_stops = 0;
  std::uint64_t previous_runs = 0;
  stop_density density;

  // Starts with `current`, after a stretch without slashes.
  void restart(const backward_block& current) {
    previous_stops = 0;
    previous_runs = 0;
    density.occupied = occupied_bytes(current.stops()) << 16;
  }

  // Whether block `current` with `next` after it has anything to do:
  // a slash of its own, or one of the next block within reach of it.
  bool has_work(const backward_block& current,
                const backward_block& next) const {
    return (current.visited | (next.scanned & reach_mask)) != 0;
  }

  // Moves on to the block after `current`, which had nothing to do.
  void pass(const backward_block& current, const backward_block& next) {
    previous_stops = current.stops();
    previous_runs = 0;
    density.advance(next.stops());
  }

  block_result scan(const backward_block& current, const backward_block& next) {
    density.advance(next.stops());
    // A run that comes down from block k+2 through all of block k+1 is
    // longer than the reach when it gets here: only the runs of block
    // k+1's own slashes matter.
    std::uint64_t runs = runs_of(current, next.scanned, next.run_leaves());
    // Where stops are dense, every run is shorter than the reach and
    // every scan meets its stop.
    std::uint64_t stop_met = current.scanned;
    if (!density.dense()) {
      runs &= within_reach_before(current.scanned, next.scanned);
      stop_met &= within_reach_after(previous_stops, current.stops());
    }
    block_result result;
    result.lowered = runs & current.classes.upper;
    std::uint64_t run_starts = runs & ~((runs << 1) | top_bit(previous_runs));
    std::uint64_t stop_before =
        (current.stops() << 1) | top_bit(previous_stops);
    result.events.first = run_starts | (current.scanned & stop_before) |
                          (current.visited & ~current.scanned);
    result.events.second_other = stop_met;
    result.events.second = result.lowered | stop_met;
    previous_stops = current.stops();
    previous_runs = runs;
    return result;
  }

 private:
  // The runs of a block. A run starts before each scanned slash, unless a
  // stop stands there; `next_scanned` holds the slashes of the block after,
  // and `run_enters` whether a run comes down from there.
  //
  // A run goes down from its slash, and a carry goes up: with the bits
  // reversed, each start is added at the foot of a stretch of open
  // positions, the carry runs up through them and dies at the first stop,
  // and the bits that the addition cleared are the run. In 8 bits, bit 0
  // on the right, one slash just below bit 1, a stop at bits 0 and 5:
  //
  //   open            1 1 0 1 1 1 1 0
  //   starts          0 0 0 0 0 0 1 0
  //   open + starts   1 1 1 0 0 0 0 0
  //   open & ~sum     0 0 0 1 1 1 1 0   the run: bits 1 to 4
  //
  // A carry out of the top is a run that goes on into the block before,
  // which the next block's addition takes in (`run_enters`).
  static std::uint64_t runs_of(const backward_block& block,
                               std::uint64_t next_scanned,
                               std::uint64_t run_enters) {
    std::uint64_t open = reverse_bits(~block.stops());
    std::uint64_t starts =
        ((reverse_bits(block.scanned) << 1) | (next_scanned & 1)) & open;
    return reverse_bits(open & ~add_with_carry(open, starts, run_enters));
  }
};

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_BACKWARD_RUNS_H_
