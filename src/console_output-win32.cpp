// The console on Windows, whose command interpreter has the PAUSE that
// keeps a double-clicked program's window open.
//
// The output is written here, not through the C library's text mode: a
// file, a pipe or a device gets the bytes with each line feed as a
// carriage return and a line feed, as text mode writes them, but in large
// writes; a console gets characters through WriteConsoleW, which shows
// every script whatever the console's code page is, and leaves that code
// page as it was (a run that is killed has nothing to give back). The
// bytes that are UTF-8, such as the names, show as what they are; those
// that are not, such as a file's text in a code page of its own, show as
// the console's code page shows them, as they would if written raw.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "console_output.h"
#include "text_mode.h"

namespace {

HANDLE handle_of(const console_output& out) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(out.fd));
}

void look_at_output(console_output& out) {
  out.looked = true;
  DWORD mode;
  out.console = GetConsoleMode(handle_of(out), &mode) != 0;
  out.code_page = GetConsoleOutputCP();
}

int errno_of(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? EPIPE : EIO;
}

void write_bytes(console_output& out, const char* data, std::size_t size) {
  HANDLE handle = handle_of(out);
  while (size > 0 && out.error == 0) {
    DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr)) {
      out.error = errno_of(GetLastError());
      return;
    }
    data += written;
    size -= written;
  }
}

std::size_t utf8_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// How many bytes at the end of `data` begin a UTF-8 sequence that goes
// on past it; 0 when none does.
std::size_t cut_sequence(const char* data, std::size_t size) {
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    unsigned char c = static_cast<unsigned char>(data[size - back]);
    if ((c & 0xC0) == 0x80)
      continue;
    return utf8_length(c) > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::wstring console_characters(const char* data, std::size_t size,
                                unsigned code_page) {
  std::wstring wide;
  int whole = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data,
                                  static_cast<int>(size), nullptr, 0);
  if (whole > 0 || size == 0) {
    wide.resize(static_cast<std::size_t>(whole));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data,
                        static_cast<int>(size), wide.data(), whole);
    return wide;
  }
  wide.reserve(size);
  for (std::size_t i = 0; i < size;) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      wide.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    wchar_t units[2];
    std::size_t length = utf8_length(c);
    int got = 0;
    if (length > 1 && i + length <= size) {
      got = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data + i,
                                static_cast<int>(length), units, 2);
    }
    if (got <= 0) {
      length = 1;
      got = MultiByteToWideChar(code_page, 0, data + i, 1, units, 2);
    }
    if (got <= 0) {
      units[0] = L'?';
      got = 1;
    }
    wide.append(units, static_cast<std::size_t>(got));
    i += length;
  }
  return wide;
}

namespace {

// In pieces that the oldest consoles take, never between the two halves
// of a surrogate pair.
void write_characters(console_output& out, const std::wstring& text) {
  HANDLE handle = handle_of(out);
  const std::size_t most = 8192;
  for (std::size_t at = 0; at < text.size() && out.error == 0;) {
    std::size_t piece = text.size() - at < most ? text.size() - at : most;
    if (piece == most && text[at + piece - 1] >= 0xD800 &&
        text[at + piece - 1] <= 0xDBFF) {
      --piece;
    }
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data() + at, static_cast<DWORD>(piece),
                       &written, nullptr) ||
        written == 0) {
      out.error = EIO;
      return;
    }
    at += written;
  }
}

}  // namespace

void write_out(console_output& out, const char* data, std::size_t size) {
  if (!out.looked)
    look_at_output(out);
  if (out.error != 0)
    return;
  if (!out.console) {
    write_as_text_mode(data, size, [&out](const char* block, std::size_t n) {
      write_bytes(out, block, n);
      return out.error;
    });
    return;
  }
  std::string bytes = std::move(out.cut);
  bytes.append(data, size);
  std::size_t cut = cut_sequence(bytes.data(), bytes.size());
  out.cut.assign(bytes, bytes.size() - cut, cut);
  bytes.resize(bytes.size() - cut);
  write_characters(
      out, console_characters(bytes.data(), bytes.size(), out.code_page));
}

bool is_null_device(unsigned long device_type) {
  // FILE_DEVICE_NULL, as winioctl.h and [MS-FSCC] 2.5.10 name the device
  // type of NUL; a printer is FILE_DEVICE_PRINTER (0x18), a serial port
  // FILE_DEVICE_SERIAL_PORT (0x1b), a console FILE_DEVICE_CONSOLE (0x50).
  return device_type == 0x15;
}

bool discards_output(int fd) {
  // Only a character device that is no console can be NUL, and only its
  // device type tells it from a printer or a serial port. That type comes
  // from NtQueryVolumeInformationFile (FileFsDeviceInformation, class 4),
  // which ntdll.dll, loaded in every process, exports; where it cannot
  // be had or fails, the output is written.
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_CHAR ||
      GetConsoleMode(handle, &mode))
    return false;
  struct io_status {
    void* status;
    ULONG_PTR information;
  } status = {};
  struct device_information {
    ULONG device_type;
    ULONG characteristics;
  } device = {};
  using query_volume = LONG(WINAPI*)(HANDLE, io_status*, void*, ULONG, int);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query =
      ntdll == nullptr
          ? nullptr
          : reinterpret_cast<query_volume>(reinterpret_cast<void*>(
                GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
  const int file_fs_device_information = 4;
  return query != nullptr &&
         query(handle, &status, &device, sizeof device,
               file_fs_device_information) >= 0 &&
         is_null_device(device.device_type);
}

console_settings prepare_console() {
  return {};
}

void pause_for_key(const console_settings&) {
  if (std::system("PAUSE") != 0) {
  }
}
