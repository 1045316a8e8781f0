// The console on Windows, whose command interpreter has the PAUSE that
// keeps a double-clicked program's window open.
#include <cstdlib>

#include "console_output.h"

void prepare_console() {
  // Standard output stays a text stream: each line feed leaves as a
  // carriage return and a line feed.
}

void pause_for_key() {
  if (std::system("PAUSE") != 0) {
  }
}
