// Holds a file open as another program would, letting others read it but
// neither write nor delete nor rename it, until standard input ends.
// usage: hold_file NAME
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(file);
  return 0;
}
