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

// The manual is where each system's package puts it: the manual page, or
// the README in the zip's doc folder.
#ifdef _WIN32
#define TIDY_PATHS_MANUAL_IS "doc\\README.txt, beside tidy_paths.exe in its zip"
#else
#define TIDY_PATHS_MANUAL_IS "man tidy_paths"
#endif

const char usage_text[] =
    "Usage: tidy_paths\n"
    "Start it in the folder to convert; it takes no arguments. Every *.txt\n"
    "file of that folder, not of its subfolders, is rewritten in place:\n"
    "each backslash becomes a slash, and the path names around it are\n"
    "lowered to lower case. There is no undo: keep a copy first.\n"
    "The manual: " TIDY_PATHS_MANUAL_IS "\n";

const char version_text[] = "tidy_paths " TIDY_PATHS_VERSION "\n";
