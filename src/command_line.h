// What the command line asks for. The program takes no arguments: it is
// started in the directory to convert, and converts that directory. An
// argument could only be a mistake, such as --help or a folder dragged
// onto the program, which must never lead to a run that rewrites files;
// so each is answered before anything else is done, and none converts a
// file.
#ifndef TIDY_PATHS_COMMAND_LINE_H_
#define TIDY_PATHS_COMMAND_LINE_H_

#include <string>
#include <vector>

enum class command_line_request {
  convert,  // no arguments: the run
  usage,    // --help, -h, /?
  version,  // --version
  refused,  // anything else
};

// What a command line asks for, and for one that is refused, the argument
// that is refused, as it was given, and why (a text of diagnostics.h).
struct command_line_reading {
  command_line_request request = command_line_request::convert;
  std::string argument;
  const char* reason = nullptr;
};

// The words of the command line after the program's name, as the system
// gives them: on Windows those of the wide command line in UTF-8, as
// every name is written, where `argv` has them in the ANSI code page with
// a question mark for each character that it cannot hold.
std::vector<std::string> program_arguments(int argc, char* argv[]);

// What `arguments`, those after the program's name, ask for. An option
// stands alone: with anything after it, the command line is refused, and
// the first word after it is the argument named.
command_line_reading read_command_line(
    const std::vector<std::string>& arguments);

// A refused argument as the line about it shows it: as it is, or '' where
// it is empty and would show as nothing.
std::string shown_argument(const std::string& argument);

// What differs between the usages of the two systems.
struct usage_words {
  const char* directory;           // "directory", or on Windows "folder"
  const char* rewrites;            // which files it rewrites, and how
  const char* manual;              // where the manual is
  const char* takes_no_arguments;  // why an argument alone is refused
};

// Linux, where the manual is a man page, installed or in a checkout.
extern const usage_words posix_usage;
// Windows, where the Windows README, in the zip with the program, is the
// manual.
extern const usage_words windows_usage;
// This system's.
const usage_words& own_usage();

// The short usage that --help prints on standard output.
std::string usage_text(const usage_words& words);

// The line that --version prints: the program's name and version.
extern const char version_text[];

#endif  // TIDY_PATHS_COMMAND_LINE_H_
