#include "streams.h"

#include <windows.h>

#include "saving.h"
#include "windows_api.h"

namespace {

int copy_stream(const std::wstring& from, const std::wstring& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    return last_error();
  // A stream that is new: CREATE_ALWAYS would be refused on a hidden
  // file unless asked with its attributes.
  HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
  int error = out == INVALID_HANDLE_VALUE ? last_error() : 0;
  char block[65536];
  while (error == 0) {
    DWORD n = 0;
    if (!ReadFile(in, block, sizeof block, &n, nullptr)) {
      error = last_error();
    } else if (n == 0) {
      break;
    } else {
      error = write_all(as_native(out), block, n);
    }
  }
  if (out != INVALID_HANDLE_VALUE && !CloseHandle(out) && error == 0)
    error = last_error();
  CloseHandle(in);
  return error;
}

}  // namespace

int find_named_streams(const std::wstring& name,
                       std::vector<std::wstring>& suffixes) {
  WIN32_FIND_STREAM_DATA stream;
  HANDLE find =
      FindFirstStreamW(name.c_str(), FindStreamInfoStandard, &stream, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER ||
                   error == ERROR_CALL_NOT_IMPLEMENTED ||
                   error == ERROR_NOT_SUPPORTED
               ? 0
               : static_cast<int>(error);
  }
  do {
    if (std::wstring(stream.cStreamName) != L"::$DATA")
      suffixes.push_back(stream.cStreamName);
  } while (FindNextStreamW(find, &stream));
  int error = GetLastError() != ERROR_HANDLE_EOF ? last_error() : 0;
  FindClose(find);
  return error;
}

int copy_named_streams(const std::wstring& from, const std::wstring& to,
                       const std::vector<std::wstring>& suffixes) {
  for (const std::wstring& suffix : suffixes) {
    if (int error = copy_stream(from + suffix, to + suffix))
      return error;
  }
  return 0;
}
