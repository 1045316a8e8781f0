#include "command_line.h"

#include <initializer_list>

#include "diagnostics.h"

namespace {

bool is_one_of(const std::string& argument,
               std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (argument == word)
      return true;
  }
  return false;
}

command_line_request option_of(const std::string& argument) {
  if (is_one_of(argument, {"--help", "-h", "/?"}))
    return command_line_request::usage;
  if (is_one_of(argument, {"--version"}))
    return command_line_request::version;
  return command_line_request::refused;
}

}  // namespace

command_line_reading read_command_line(
    const std::vector<std::string>& arguments) {
  command_line_reading reading;
  if (arguments.empty())
    return reading;
  reading.request = option_of(arguments[0]);
  if (reading.request == command_line_request::refused) {
    reading.argument = arguments[0];
    reading.reason = own_usage().takes_no_arguments;
  } else if (arguments.size() > 1) {
    // Only an option that stands alone asks for something; with words
    // beside it, it may be part of the name of a folder or file as well.
    reading.request = command_line_request::refused;
    reading.argument = arguments[1];
    reading.reason = reason::options_not_combined;
  }
  return reading;
}

std::string shown_argument(const std::string& argument) {
  return argument.empty() ? "''" : argument;
}

const usage_words posix_usage = {
    "directory",
    "It rewrites in place every file of the current directory whose name\n"
    "ends in .txt in lower case (NOTES.TXT is left alone), not those of\n"
    "its subdirectories: each backslash becomes a slash, and the path\n"
    "components around it are lowered to lower case.\n",
    "man tidy_paths (in a checkout: man -l build/tidy_paths.1.gz)",
    reason::takes_no_arguments,
};

const usage_words windows_usage = {
    "folder",
    "It rewrites in place every file of the current folder whose name\n"
    "ends in .txt, in any case, not those of its subfolders: each\n"
    "backslash becomes a slash, and the path components around it are\n"
    "lowered to lower case.\n",
    "the README.txt that came with tidy_paths.exe",
    reason::takes_no_arguments_in_folder,
};

const usage_words& own_usage() {
#ifdef _WIN32
  return windows_usage;
#else
  return posix_usage;
#endif
}

std::string usage_text(const usage_words& words) {
  return std::string(
             "Usage: tidy_paths\n"
             "       tidy_paths --help | -h | /?\n"
             "       tidy_paths --version\n"
             "Start it in the ") +
         words.directory +
         " to convert: it takes no arguments, and an\n"
         "option stands alone, never combined with another argument.\n" +
         words.rewrites +
         "There is no undo: keep a copy first.\n"
         "The manual: " +
         words.manual + "\n";
}

const char version_text[] = "tidy_paths " TIDY_PATHS_VERSION "\n";
