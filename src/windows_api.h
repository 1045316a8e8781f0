// What the Windows sources of loading and saving share of the system's
// API: handles as the neutral interface keeps them, wide names, times and
// error codes.
#ifndef TIDY_PATHS_WINDOWS_API_H_
#define TIDY_PATHS_WINDOWS_API_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "search_names.h"
#include "text_file.h"

inline HANDLE as_handle(native_file file) {
  return reinterpret_cast<HANDLE>(file);
}

inline native_file as_native(HANDLE handle) {
  return reinterpret_cast<native_file>(handle);
}

// The wide form of a UTF-8 name, in which a surrogate half may stand
// alone, as NTFS allows it in a name; empty when it is no such name.
inline std::wstring wide_name(const std::string& name) {
  std::u16string units;
  if (!utf16_units_of(name, units))
    return {};
  return std::wstring(units.begin(), units.end());
}

// A wide text as UTF-8, each unpaired surrogate as U+FFFD.
inline std::string utf8_of(const std::wstring& wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                 static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, nullptr);
  }
  return text;
}

// A file time: 100 ns ticks since 1601.
inline std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
         time.dwLowDateTime;
}

// Whether a file with this access list (`dacl`, with its descriptor's
// `control`) has the access that a new file in its folder gets without
// being given any: the list is the folder's to give, not protected from
// it, and each of its entries came from it. A file with no list at all,
// or an empty one, has access of its own.
bool access_comes_from_folder(const ACL* dacl,
                              SECURITY_DESCRIPTOR_CONTROL control);

inline int last_error() {
  return static_cast<int>(GetLastError());
}

#endif  // TIDY_PATHS_WINDOWS_API_H_
