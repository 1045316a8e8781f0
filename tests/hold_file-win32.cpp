// Holds a file open as another program would, letting others read it but
// neither write nor delete nor rename it, or, with "delete", letting them
// delete and rename it too, as search indexers and virus scanners do,
// until standard input ends; then writes what it reads through its
// handle. With "edit MS", it holds the file open for writing, as an
// editor that saves in place does, and once a run's new file appears
// beside it, MS milliseconds later, writes "EDITED BY THE USER" over it,
// closes it and says "edited".
// usage: hold_file NAME [delete | edit MS]
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Waits for a run's new file to appear in the current directory.
void wait_for_new_file() {
  for (;;) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(".tidy_paths-*", &found);
    if (find != INVALID_HANDLE_VALUE) {
      FindClose(find);
      return;
    }
    Sleep(1);
  }
}

int edit(HANDLE file, unsigned delay) {
  wait_for_new_file();
  Sleep(delay);
  const char text[] = "EDITED BY THE USER\r\n";
  DWORD written = 0;
  if (!WriteFile(file, text, sizeof text - 1, &written, nullptr) ||
      written != sizeof text - 1 || !SetEndOfFile(file) || !CloseHandle(file)) {
    return 1;
  }
  std::printf("edited\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool edits = argc == 4 && std::strcmp(argv[2], "edit") == 0;
  if (argc != 2 && argc != 3 && !edits)
    return 2;
  DWORD sharing = FILE_SHARE_READ;
  if (argc == 3 && std::strcmp(argv[2], "delete") == 0)
    sharing |= FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(argv[1], edits ? GENERIC_WRITE : GENERIC_READ,
                            sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  // The bytes as they are, without text mode's line ends.
  _setmode(_fileno(stdout), _O_BINARY);
  std::printf("held\n");
  std::fflush(stdout);
  if (edits)
    return edit(file, static_cast<unsigned>(std::atoi(argv[3])));
  while (std::getchar() != EOF) {
  }
  char text[4096];
  DWORD got = 0;
  if (ReadFile(file, text, sizeof text, &got, nullptr))
    std::fwrite(text, 1, got, stdout);
  CloseHandle(file);
  return 0;
}
