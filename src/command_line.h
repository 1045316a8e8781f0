// What the command line asks for. The program takes no arguments: it is
// started in the folder to convert, and converts that folder. An argument
// could only be a mistake, such as --help or a folder dragged onto the
// program, which must never lead to a run that rewrites files; so each
// is answered before anything else is done, and none converts a file.
#ifndef TIDY_PATHS_COMMAND_LINE_H_
#define TIDY_PATHS_COMMAND_LINE_H_

enum class command_line_request {
  convert,  // no arguments: the run
  usage,    // --help, -h, /?
  version,  // --version
  refused,  // anything else
};

// What `argc` and `argv`, as main has them, ask for.
command_line_request read_command_line(int argc, const char* const* argv);

#include <string>

// Where the manual is, as each system's package has it.
inline constexpr char manual_page[] = "man tidy_paths";
inline constexpr char manual_in_zip[] =
    "doc\\README.txt, in the folder of tidy_paths.exe";

// The short usage that --help prints on standard output, naming where
// `manual` is; the program's own names its own system's.
std::string usage_text(const char* manual);
std::string usage_text();

// The line that --version prints: the program's name and version.
extern const char version_text[];

#endif  // TIDY_PATHS_COMMAND_LINE_H_
