// What the Windows sources of loading and saving share of the system's
// API: handles as the neutral interface keeps them, wide names, times and
// error codes.
#ifndef TIDY_PATHS_WINDOWS_API_H_
#define TIDY_PATHS_WINDOWS_API_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Which file a handle is open on: its volume serial number and file id
// (FileIdInfo) where the system has them, else the older serial and
// index. False where neither can be had.
bool identity_of_open_file(HANDLE handle, file_identity& identity);

// A file time: 100 ns ticks since 1601.
inline std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
         time.dwLowDateTime;
}

// Whether the file goes when its handle is closed, as it does while it
// waits to take its name: then a run that is ended, even killed, leaves
// no new file behind, because the system closes the handles of a process
// that ends however it ends (FILE_DISPOSITION_INFO's DeleteFile).
bool delete_on_close(HANDLE file, bool wanted);

// How much of `size` bytes one ReadFile or WriteFile is given: a DWORD
// counts them, and a gibibyte at a time keeps well within it.
inline DWORD one_transfer(std::size_t size) {
  return size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
}

inline int last_error() {
  return static_cast<int>(GetLastError());
}

#endif  // TIDY_PATHS_WINDOWS_API_H_
