// What the Windows sources of loading and saving share of the system's
// API: handles as the neutral interface keeps them, wide names, times and
// error codes.
#ifndef TIDY_PATHS_WINDOWS_API_H_
#define TIDY_PATHS_WINDOWS_API_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "text_file.h"

inline HANDLE as_handle(native_file file) {
  return reinterpret_cast<HANDLE>(file);
}

inline native_file as_native(HANDLE handle) {
  return reinterpret_cast<native_file>(handle);
}

// The wide form of a UTF-8 name; empty when it is not UTF-8.
inline std::wstring wide_name(const std::string& name) {
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                 static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                        static_cast<int>(name.size()), wide.data(), size);
  }
  return wide;
}

// A file time: 100 ns ticks since 1601.
inline std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
         time.dwLowDateTime;
}

inline int last_error() {
  return static_cast<int>(GetLastError());
}

#endif  // TIDY_PATHS_WINDOWS_API_H_
