// The command line on POSIX systems, whose arguments are bytes, taken as
// they are.
#include "command_line.h"

std::vector<std::string> program_arguments(int argc, char* argv[]) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                  : std::vector<std::string>();
}
