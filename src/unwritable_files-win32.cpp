// The files that the search leaves out on Windows: those with the
// read-only attribute. Hidden and system files it leaves out too, and so
// does the listing, for they are no concern of the run.
#include <windows.h>

#include "search_names.h"
#include "text_file.h"
#include "unwritable_files.h"
#include "windows_api.h"

namespace {

// Whether the search leaves the entry out for its read-only attribute
// alone: a file, neither hidden nor system, and no link (a name
// surrogate's tag stands in the first reserved field of the find data).
bool is_left_out_as_read_only(const WIN32_FIND_DATAW& entry) {
  DWORD attributes = entry.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                     FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
         !IsReparseTagNameSurrogate(entry.dwReserved0);
}

// A wide name in the form the search hands it over: the library writes
// each UTF-16 unit as its own sequence, whose surrogate pairs
// name_from_search joins; a half without its partner stays as it is.
std::string name_as_searched(const wchar_t* wide) {
  std::string units;
  for (; *wide != 0; ++wide) {
    unsigned unit = static_cast<unsigned>(*wide);
    if (unit < 0x80) {
      units.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      units.push_back(static_cast<char>(0xC0 | unit >> 6));
      units.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      units.push_back(static_cast<char>(0xE0 | unit >> 12));
      units.push_back(static_cast<char>(0x80 | (unit >> 6 & 0x3F)));
      units.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return joined_surrogate_pairs(units);
}

}  // namespace

std::vector<unwritable_file> list_unwritable_files(
    std::string_view extension,
    const std::unordered_set<std::string>& handed_over) {
  std::vector<unwritable_file> found;
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileW(L"*", &entry);
  if (listing == INVALID_HANDLE_VALUE)
    return found;  // the search will say why
  do {
    if (!is_left_out_as_read_only(entry))
      continue;
    std::string name = name_as_searched(entry.cFileName);
    if (has_extension(name, extension) && handed_over.count(name) == 0)
      found.push_back({name, file_read_only});
  } while (FindNextFileW(listing, &entry));
  FindClose(listing);
  return found;
}
