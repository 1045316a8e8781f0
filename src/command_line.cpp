#include "command_line.h"

#include <cstring>
#include <initializer_list>

namespace {

bool is_one_of(const char* argument, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (std::strcmp(argument, word) == 0)
      return true;
  }
  return false;
}

}  // namespace

command_line_request read_command_line(int argc, const char* const* argv) {
  if (argc <= 1)
    return command_line_request::convert;
  // Only an argument that stands alone asks for something; with others
  // beside it, it may be the name of a folder or file as well.
  if (argc == 2 && is_one_of(argv[1], {"--help", "-h", "/?"}))
    return command_line_request::usage;
  if (argc == 2 && is_one_of(argv[1], {"--version"}))
    return command_line_request::version;
  return command_line_request::refused;
}

std::string usage_text(const char* manual) {
  std::string text =
      "Usage: tidy_paths\n"
      "Start it in the folder to convert; it takes no arguments.\n"
      "It rewrites every *.txt file of the current folder in place, not\n"
      "those of its subfolders: each backslash becomes a slash, and the\n"
      "path components around it are lowered to lower case.\n"
      "There is no undo: keep a copy first.\n"
      "The manual: ";
  return text + manual + "\n";
}

std::string usage_text() {
#ifdef _WIN32
  return usage_text(manual_in_zip);
#else
  return usage_text(manual_page);
#endif
}

const char version_text[] = "tidy_paths " TIDY_PATHS_VERSION "\n";
