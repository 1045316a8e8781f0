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
#include <string>

#include "console_output.h"
#include "empty_writes.h"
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

// A pipe whose reader has gone: Windows says ERROR_NO_DATA to a writer,
// Wine ERROR_PIPE_NOT_CONNECTED, as for a named pipe whose client has
// closed it.
int errno_of(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
                 error == ERROR_PIPE_NOT_CONNECTED
             ? EPIPE
             : EIO;
}

void write_bytes(console_output& out, const char* data, std::size_t size) {
  HANDLE handle = handle_of(out);
  unsigned empty_writes = 0;
  while (size > 0 && out.error == 0) {
    DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr)) {
      out.error = errno_of(GetLastError());
      return;
    }
    // A reader that never reads would hold the run.
    if (gives_up_after(written, empty_writes)) {
      out.error = EAGAIN;
      return;
    }
    data += written;
    size -= written;
  }
}

std::size_t utf8_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `at`; 0 when none starts
// there (a stray byte, a cut, overlong or surrogate sequence).
std::size_t utf8_sequence_at(const char* data, std::size_t size,
                             std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(data[at]);
  if (lead < 0x80)
    return 1;
  if (lead < 0xC2 || lead > 0xF4)
    return 0;
  std::size_t length = utf8_length(lead);
  if (at + length > size)
    return 0;
  unsigned char second = static_cast<unsigned char>(data[at + 1]);
  // The second byte's range that rules out overlong forms, surrogates and
  // what lies past U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (second < low || second > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(data[at + i])))
      return 0;
  }
  return length;
}

// Whether the bytes from `at` to the end begin a UTF-8 sequence that
// goes on past them.
bool is_cut_sequence(const char* data, std::size_t size, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(data[at]);
  if (lead < 0xC2 || lead > 0xF4 || at + utf8_length(lead) <= size)
    return false;
  for (std::size_t i = at + 1; i < size; ++i) {
    if (!is_continuation(static_cast<unsigned char>(data[i])))
      return false;
  }
  return true;
}

// Appends the characters of `size` bytes in `code_page`; false, with
// nothing appended, where the bytes are not that code page's (as
// MB_ERR_INVALID_CHARS in `flags` asks it to tell).
bool append_decoded(std::wstring& wide, unsigned code_page, DWORD flags,
                    const char* data, std::size_t size) {
  if (size == 0)
    return true;
  int got = MultiByteToWideChar(code_page, flags, data, static_cast<int>(size),
                                nullptr, 0);
  if (got <= 0)
    return false;
  std::size_t at = wide.size();
  wide.resize(at + static_cast<std::size_t>(got));
  MultiByteToWideChar(code_page, flags, data, static_cast<int>(size),
                      wide.data() + at, got);
  return true;
}

// The same for bytes that may have no characters at all there: each
// shows as a question mark.
void append_shown(std::wstring& wide, unsigned code_page, const char* data,
                  std::size_t size) {
  if (!append_decoded(wide, code_page, 0, data, size))
    wide.append(size, L'?');
}

// The end of a run of bytes in the code page from `at`, where a byte
// starts no UTF-8 sequence: each character of one byte, or of two where
// the byte leads one in a code page of Chinese, Japanese or Korean, up to
// an ASCII byte or a valid UTF-8 sequence, or one that the end cuts,
// which is carried to the next write as it is where all is UTF-8. `cut`
// tells that the run ends in a lead byte whose second byte is still to
// come.
//   932, "\x83\x5c" + "a"  ->  a run of 2 (U+30BD), then "a"
std::size_t code_page_run_end(const char* data, std::size_t size,
                              std::size_t at, unsigned code_page, bool& cut) {
  cut = false;
  std::size_t end = at;
  while (end < size) {
    unsigned char c = static_cast<unsigned char>(data[end]);
    if (c < 0x80 || (end > at && (utf8_sequence_at(data, size, end) > 1 ||
                                  is_cut_sequence(data, size, end)))) {
      break;
    }
    if (!IsDBCSLeadByteEx(code_page, c)) {
      ++end;
    } else if (end + 1 == size) {
      cut = true;
      break;
    } else {
      // Every second byte of these code pages is 0x40 or above; a byte
      // below cannot be one, and stands for itself.
      end += static_cast<unsigned char>(data[end + 1]) >= 0x40 ? 2 : 1;
    }
  }
  return end;
}

// The characters of bytes that are not all UTF-8, run by run; returns
// how many bytes were taken, the rest being the start of a character
// that goes on past them.
std::size_t decode_mixed(const char* data, std::size_t size, unsigned code_page,
                         std::wstring& wide) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t utf8_end = at;
    for (std::size_t n;
         utf8_end < size && (n = utf8_sequence_at(data, size, utf8_end)) > 0;) {
      utf8_end += n;
    }
    append_shown(wide, CP_UTF8, data + at, utf8_end - at);
    at = utf8_end;
    if (at == size || is_cut_sequence(data, size, at))
      return at;
    bool cut;
    std::size_t end = code_page_run_end(data, size, at, code_page, cut);
    append_shown(wide, code_page, data + at, end - at);
    at = end;
    if (cut)
      return at;
  }
  return at;
}

}  // namespace

void console_characters(std::string& cut, const char* data, std::size_t size,
                        unsigned code_page, std::wstring& wide) {
  wide.clear();
  std::string joined;
  if (!cut.empty()) {
    joined = std::move(cut);
    joined.append(data, size);
    data = joined.data();
    size = joined.size();
  }
  // Most output is UTF-8 throughout, which one call decodes.
  std::size_t whole = size;
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    if (is_cut_sequence(data, size, size - back)) {
      whole = size - back;
      break;
    }
  }
  if (!append_decoded(wide, CP_UTF8, MB_ERR_INVALID_CHARS, data, whole))
    whole = decode_mixed(data, size, code_page, wide);
  cut.assign(data + whole, size - whole);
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

// A piece at a time, so that echoing a large file to a console needs no
// copy of it: the characters of at most `piece` bytes are held at once.
void write_to_console(console_output& out, const char* data, std::size_t size) {
  const std::size_t piece = 64 * 1024;
  std::wstring wide;
  while (size > 0 && out.error == 0) {
    std::size_t taken = size < piece ? size : piece;
    console_characters(out.cut, data, taken, out.code_page, wide);
    write_characters(out, wide);
    data += taken;
    size -= taken;
  }
}

// Whether anything is to be written: the output is looked at first, and
// after a failure nothing is.
bool ready_to_write(console_output& out) {
  if (!out.looked)
    look_at_output(out);
  return out.error == 0;
}

}  // namespace

void write_text(console_output& out, const char* data, std::size_t size) {
  if (!ready_to_write(out))
    return;
  if (!out.console) {
    write_as_text_mode(data, size, [&out](const char* block, std::size_t n) {
      write_bytes(out, block, n);
      return out.error;
    });
    return;
  }
  write_to_console(out, data, size);
}

void write_output_bytes(console_output& out, const char* data,
                        std::size_t size) {
  if (!ready_to_write(out))
    return;
  // A console takes a carriage return and line feed as one line end.
  if (!out.console)
    write_bytes(out, data, size);
  else
    write_to_console(out, data, size);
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

bool has_console_of_its_own() {
  // The console's only process is this one: Windows made the console for
  // it, and closes it with it. Started from cmd.exe or PowerShell, the
  // console holds the shell too.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void prepare_console() {}

pause_way choose_pause_way(const pause_handles& handles) {
  // A pipe's reader is another program, often a pager that has the
  // console: a key read there would be taken from it.
  if (handles.output_is_pipe)
    return pause_way::into_stream;
  if (!handles.input_is_console || handles.output_is_console)
    return pause_way::at_output;
  // Where standard output is a file or NUL, the prompt goes to the
  // console, where the person who is waited for looks; unless nothing
  // written there can be seen, where a wait would have no prompt at all.
  if (handles.console_shows_only_its_handles && !handles.error_is_console)
    return pause_way::into_stream;
  return pause_way::on_console;
}

namespace {

bool is_console(HANDLE handle) {
  DWORD mode;
  return GetConsoleMode(handle, &mode) != 0;
}

// Wine, whose ntdll.dll names itself: started from a Unix terminal, a
// program has a console of its own that shows only what goes through
// those of its standard handles that are that terminal, and nothing at
// all where none is. A console that Windows made is a window, and one
// that a command interpreter shares shows what that interpreter's does.
bool console_shows_only_its_handles() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr &&
         has_console_of_its_own();
}

pause_handles look_at_standard_handles() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return {GetFileType(output) == FILE_TYPE_PIPE,
          is_console(GetStdHandle(STD_INPUT_HANDLE)), is_console(output),
          is_console(GetStdHandle(STD_ERROR_HANDLE)),
          console_shows_only_its_handles()};
}

// The command interpreter of the system directory: by its full path, for
// CreateProcessW and the C library's system() (without COMSPEC) would
// try the current directory first, which here is a data folder that may
// hold a cmd.exe of its own.
std::wstring system_command_interpreter() {
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return {};
  return std::wstring(directory, length) + L"\\cmd.exe";
}

// Runs one command of the interpreter and waits for it to end. Its
// standard handles are the run's, passed on as cmd.exe passes its own,
// unless `startup` names others.
void run_command(const wchar_t* command, STARTUPINFOW startup) {
  std::wstring interpreter = system_command_interpreter();
  if (interpreter.empty())
    return;
  // /d: without the AutoRun commands of the registry, so that the one
  // request runs PAUSE alone, and what it writes is its prompt alone.
  std::wstring line = L"\"" + interpreter + L"\" /d /c " + command;
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE,
                      0, nullptr, nullptr, &startup, &process)) {
    return;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
}

// What PAUSE writes with its key read from NUL, where it returns at once.
std::string prompt_of_pause() {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE from_pause;
  HANDLE to_pause;
  if (!CreatePipe(&from_pause, &to_pause, &inherited, 0))
    return {};
  SetHandleInformation(from_pause, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr);
  if (nul != INVALID_HANDLE_VALUE) {
    STARTUPINFOW startup = {};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = to_pause;
    startup.hStdError = nul;
    run_command(L"PAUSE", startup);
    CloseHandle(nul);
  }
  CloseHandle(to_pause);
  std::string prompt;
  char bytes[512];
  DWORD got;
  while (ReadFile(from_pause, bytes, sizeof bytes, &got, nullptr) && got > 0)
    prompt.append(bytes, got);
  CloseHandle(from_pause);
  return prompt;
}

// The prompt of PAUSE, as it writes it, and a line end where it wrote
// none (Windows' cmd.exe may end the line once it has its key, Wine's does
// not), into standard output.
void pause_into_stream() {
  std::string prompt = prompt_of_pause();
  if (!prompt.ends_with("\n"))
    prompt += "\r\n";
  DWORD written;
  if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), prompt.data(),
                 static_cast<DWORD>(prompt.size()), &written, nullptr)) {
  }
}

}  // namespace

bool answer_waits_for_key() {
  return has_console_of_its_own() &&
         choose_pause_way(look_at_standard_handles()) != pause_way::into_stream;
}

void pause_for_key() {
  // One command of the interpreter. What it says of its own failures on
  // the console (Wine's says "Invalid function." after writing to CON) is
  // of no interest, as on POSIX systems.
  switch (choose_pause_way(look_at_standard_handles())) {
    case pause_way::into_stream:
      pause_into_stream();
      return;
    case pause_way::on_console:
      run_command(L"PAUSE 2>NUL >CON", {});
      return;
    case pause_way::at_output:
      run_command(L"PAUSE", {});
      return;
  }
}
