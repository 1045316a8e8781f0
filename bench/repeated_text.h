// The texts of the benchmarks: a unit repeated to a size.
#ifndef TIDY_PATHS_REPEATED_TEXT_H_
#define TIDY_PATHS_REPEATED_TEXT_H_

#include <cstddef>
#include <string>

inline std::string repeat_to_size(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size)
    text += unit;
  return text;
}

#endif  // TIDY_PATHS_REPEATED_TEXT_H_
