// The command line on Windows. The `argv` that the game library's entry
// hands over is made from the ANSI command line, in which a character
// outside the code page has become a question mark: a folder named in
// another script, dropped on the program, would be echoed as something
// else. The wide command line has every character, and is split as the
// system splits it (CommandLineToArgvW).
#include <windows.h>

#include <shellapi.h>

#include "command_line.h"
#include "windows_api.h"

std::vector<std::string> program_arguments(int argc, char* argv[]) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                    : std::vector<std::string>();
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i)
    arguments.push_back(utf8_of(words[i]));
  LocalFree(words);
  return arguments;
}
