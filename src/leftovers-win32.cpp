#include "leftovers.h"

#include <windows.h>

#include "saving.h"
#include "windows_api.h"

namespace {

// Removes the file `name` if no run holds it: a run holds each of its new
// files open without sharing for as long as it has a hidden name, so that
// an open for deletion fails with a sharing violation while the run
// lives, and succeeds once the system has closed a killed run's handles.
// The file opened is the one deleted, through its handle, never another
// that took the name since.
void remove_if_unheld(const std::wstring& name) {
  HANDLE file = CreateFileW(
      name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  BY_HANDLE_FILE_INFORMATION info;
  // A read-only one was left on purpose, after a rename whose outcome
  // could not be known.
  const DWORD spared = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                       FILE_ATTRIBUTE_READONLY;
  if (GetFileType(file) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & spared) == 0) {
    delete_on_close(file, true);
  }
  CloseHandle(file);
}

}  // namespace

void remove_copies_of_killed_runs(const std::string& directory) {
  std::wstring folder = wide_name(directory);
  if (folder.empty() != directory.empty())
    return;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L".tidy_paths-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    if (is_hidden_name(utf8_of(found.cFileName)))
      remove_if_unheld(folder + found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}
