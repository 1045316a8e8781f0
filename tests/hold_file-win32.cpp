// Holds a file open as another program would, letting others read it but
// neither write nor delete nor rename it, or, with "delete", letting them
// delete and rename it too, as search indexers and virus scanners do,
// until standard input ends; then writes what it reads through its
// handle.
// usage: hold_file NAME [delete]
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3)
    return 2;
  DWORD sharing = FILE_SHARE_READ;
  if (argc == 3 && std::strcmp(argv[2], "delete") == 0)
    sharing |= FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  // The bytes as they are, without text mode's line ends.
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  char text[4096];
  DWORD got = 0;
  if (ReadFile(file, text, sizeof text, &got, nullptr))
    std::fwrite(text, 1, got, stdout);
  CloseHandle(file);
  return 0;
}
