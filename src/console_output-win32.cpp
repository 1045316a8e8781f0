// The console on Windows, whose command interpreter has the PAUSE that
// keeps a double-clicked program's window open.
#include <windows.h>

#include <cstdlib>

#include "console_output.h"

console_settings prepare_console() {
  // Standard output stays a text stream: each line feed leaves as a
  // carriage return and a line feed. File names are written as the UTF-8
  // that they are; a console is asked to show them as such.
  console_settings settings;
  DWORD mode;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetConsoleMode(out, &mode) && GetConsoleOutputCP() != CP_UTF8) {
    settings.output_code_page = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
  }
  return settings;
}

void pause_for_key(const console_settings& settings) {
  if (settings.output_code_page != 0)
    SetConsoleOutputCP(settings.output_code_page);
  if (std::system("PAUSE") != 0) {
  }
}
