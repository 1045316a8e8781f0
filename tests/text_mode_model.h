// Text mode's writing as the C run time documents it, a byte at a time:
// the model that the tests of the Windows program compare with.
#ifndef TIDY_PATHS_TEXT_MODE_MODEL_H_
#define TIDY_PATHS_TEXT_MODE_MODEL_H_

#include <string>

inline std::string crlf(const std::string& text) {
  std::string written;
  for (char c : text) {
    if (c == '\n')
      written += '\r';
    written += c;
  }
  return written;
}

#endif  // TIDY_PATHS_TEXT_MODE_MODEL_H_
