#include "path_case_model.h"

#include <stdexcept>

namespace {

const int reach = 49;

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

std::string message(const char* name) {
  return std::string("\n...PARSING") + name + "...\n";
}

}  // namespace

std::string model_normalize_path_text(std::string& text) {
  std::string log;
  long n = static_cast<long>(text.size());
  for (long p = 0; p <= n - 2; ++p) {
    if (text[p] == '\\')
      text[p] = '/';
  }
  for (long p = 1; p <= n - 2; ++p) {
    if (text[p] != '/')
      continue;
    log += message("");
    if (text[p - 1] == '\n')
      continue;
    for (long k = 1; k <= reach && p - k >= 0; ++k) {
      char& c = text[p - k];
      if (is_upper(c)) {
        c = static_cast<char>(c + 32);
        log += message("2");
      }
      if (c == ' ' || c == '/') {
        log += message("3");
        break;
      }
    }
  }
  for (long p = 1; p <= n - 2; ++p) {
    if (text[p] != '/')
      continue;
    log += message("4");
    if (text[p + 1] == '\n')
      continue;
    for (long k = 1; k <= reach && p + k <= n - 1; ++k) {
      char& c = text[p + k];
      if (is_upper(c)) {
        c = static_cast<char>(c + 32);
        log += message("5");
      }
      if (c == '\n' || c == '/' || c == ' ' || c == '=') {
        log += message("6");
        break;
      }
    }
  }
  return log;
}

std::string diagnostics(const std::string& codes) {
  std::string text;
  for (char code : codes) {
    if (code < '1' || code > '6')
      throw std::invalid_argument(codes);
    text += "\n...PARSING";
    if (code != '1')
      text += code;
    text += "...\n";
  }
  return text;
}
