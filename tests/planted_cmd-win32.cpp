// A cmd.exe that someone put in a data folder: when it runs, it leaves a
// file named after itself in the current directory, and does nothing
// else.
#include <windows.h>

int main() {
  HANDLE marker = CreateFileA("planted-cmd", GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE)
    CloseHandle(marker);
  return 0;
}
