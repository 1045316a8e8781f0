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

// The commentary of a large text is many times its size: a caller that
// wants only the text does not have it built.
std::string modelled_passes(std::string& text, bool commentary) {
  std::string log;
  auto say = [&](const char* name) {
    if (commentary)
      log += message(name);
  };
  long n = static_cast<long>(text.size());
  for (long p = 0; p <= n - 2; ++p) {
    if (text[p] == '\\')
      text[p] = '/';
  }
  for (long p = 1; p <= n - 2; ++p) {
    if (text[p] != '/')
      continue;
    say("");
    if (text[p - 1] == '\n')
      continue;
    for (long k = 1; k <= reach && p - k >= 0; ++k) {
      char& c = text[p - k];
      if (is_upper(c)) {
        c = static_cast<char>(c + 32);
        say("2");
      }
      if (c == ' ' || c == '/') {
        say("3");
        break;
      }
    }
  }
  for (long p = 1; p <= n - 2; ++p) {
    if (text[p] != '/')
      continue;
    say("4");
    if (text[p + 1] == '\n')
      continue;
    for (long k = 1; k <= reach && p + k <= n - 1; ++k) {
      char& c = text[p + k];
      if (is_upper(c)) {
        c = static_cast<char>(c + 32);
        say("5");
      }
      if (c == '\n' || c == '/' || c == ' ' || c == '=') {
        say("6");
        break;
      }
    }
  }
  return log;
}

}  // namespace

std::string model_normalize_path_text(std::string& text) {
  return modelled_passes(text, true);
}

void model_normalize_path_text_alone(std::string& text) {
  modelled_passes(text, false);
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
