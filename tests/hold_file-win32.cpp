// Holds a file open as another program would, letting others read it but
// neither write nor delete nor rename it, until standard input ends; with
// "shared", letting them do all that, as a search indexer or a virus
// scanner does.
// usage: hold_file NAME [shared]
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3)
    return 2;
  DWORD sharing = argc == 3
                      ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                      : FILE_SHARE_READ;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr,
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
