// How many positions one scan away from a slash examines at most: the
// one rule of the passes that their scanners, the lowest room of the
// code, are built around.
#ifndef TIDY_PATHS_SCAN_REACH_H_
#define TIDY_PATHS_SCAN_REACH_H_

#include <cstddef>

constexpr std::size_t scan_reach = 49;

#endif  // TIDY_PATHS_SCAN_REACH_H_
