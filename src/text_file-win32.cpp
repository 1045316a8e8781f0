// Loading on Windows, and what the run needs to know of files. Names come
// from the directory search as UTF-8 and are opened through the wide
// functions, so that a name in any script is the file it names. Files are
// read as bytes and translated as text mode reads them (text_mode.h): a
// carriage return and line feed pair is one line feed in the text, and a
// Ctrl-Z is a byte like any other. Saving is in saving-win32.cpp.
#include <allegro.h>
#include <winalleg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "saving.h"
#include "search_names.h"
#include "text_file.h"
#include "text_mode.h"
#include "windows_api.h"

namespace {

// A name surrogate stands for another file or directory: symbolic links,
// junctions and mount points, WSL's links. Other tags belong to a filter
// that keeps the file's own data, such as OneDrive's placeholders
// (IO_REPARSE_TAG_CLOUD_*), deduplication and WOF compression; such a
// file is the file itself, and is converted (see IsReparseTagNameSurrogate
// in Windows' documentation of reparse point tags).
bool is_link_reparse_tag(std::uint32_t tag) {
  return IsReparseTagNameSurrogate(tag);
}

// A time in 100 ns ticks since 1601, as seconds and ticks.
time_stamp stamp_of(std::uint64_t ticks) {
  return {static_cast<std::int64_t>(ticks / 10000000),
          static_cast<std::uint32_t>(ticks % 10000000)};
}

// Which file a handle is open on, by its 64-bit volume serial number and
// 128-bit file id, where the system has them (Windows 8 and later, and
// Wine, which has them for the handles a process is started with too).
bool file_id_of(HANDLE handle, file_identity& identity) {
  FILE_ID_INFO id;
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id))
    return false;
  std::uint64_t low;
  std::uint64_t high;
  std::memcpy(&low, id.FileId.Identifier, sizeof low);
  std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
  identity = {id.VolumeSerialNumber, low ^ high};
  return true;
}

// Which file a handle is open on: by the file id where the system has
// one, else by the older 32-bit serial and 64-bit index of `info`.
file_identity identity_of(HANDLE handle,
                          const BY_HANDLE_FILE_INFORMATION& info) {
  file_identity identity;
  if (!file_id_of(handle, identity)) {
    identity.device = info.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                     info.nFileIndexLow;
  }
  return identity;
}

// What a look at an open file saw.
file_state state_of(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  file_state state;
  state.identity = identity_of(handle, info);
  state.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
               info.nFileSizeLow;
  state.links = info.nNumberOfLinks;
  state.modified = stamp_of(ticks(info.ftLastWriteTime));
  // The change time moves with every change of the file, its content,
  // names and attributes, and no program can set it; the last-write time
  // a program can set back, and NTFS updates it lazily while a writer
  // holds the file open.
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                   sizeof basic)) {
    state.changed =
        stamp_of(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  }
  state.attributes = info.dwFileAttributes;
  return state;
}

// Whether the system takes `name` for a device, as Windows before 11 does
// with the reserved names, CON.txt, NUL.txt, COM1.txt and the like, even
// where a file of that name exists.
bool names_a_device(const std::wstring& name) {
  wchar_t full[MAX_PATH];
  DWORD size = GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr);
  return size > 0 && size < MAX_PATH && std::wcsncmp(full, L"\\\\.\\", 4) == 0;
}

HANDLE open_handle(const std::wstring& name, DWORD access, DWORD flags) {
  return CreateFileW(name.c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// A file that carries a reparse point which is no link, such as a
// OneDrive placeholder, is read through the system's own handling of its
// tag, which hydrates a placeholder: it is opened once more, following
// the point, and must still be the same file. A link, or a point whose
// tag cannot be read, is not followed.
int follow_reparse_point(const std::wstring& name, DWORD access, HANDLE& handle,
                         BY_HANDLE_FILE_INFORMATION& info) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                    sizeof tag) ||
      is_link_reparse_tag(tag.ReparseTag)) {
    return file_not_regular;
  }
  HANDLE followed = open_handle(name, access, 0);
  if (followed == INVALID_HANDLE_VALUE)
    return last_error();
  BY_HANDLE_FILE_INFORMATION followed_info;
  if (!GetFileInformationByHandle(followed, &followed_info) ||
      !is_same_file(identity_of(handle, info),
                    identity_of(followed, followed_info))) {
    CloseHandle(followed);
    return file_not_regular;
  }
  CloseHandle(handle);
  handle = followed;
  info = followed_info;
  return 0;
}

// Opens `name` without following a link. Only a disk file that is not a
// directory is kept: the reserved names such as CON.txt open a device,
// and reading that could wait for ever.
int open_disk_file(const std::string& name, DWORD access, HANDLE& handle,
                   file_state& state) {
  std::wstring wide = wide_name(name);
  if (wide.empty())
    return ERROR_NO_UNICODE_TRANSLATION;
  if (names_a_device(wide))
    return file_not_regular;
  handle = open_handle(wide, access, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE)
    return last_error();
  int error = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    error = file_not_regular;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    error = last_error();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = follow_reparse_point(wide, access, handle, info);
  }
  if (error == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    error = file_not_regular;
  if (error == 0)
    state = state_of(handle, info);
  if (error != 0)
    CloseHandle(handle);
  return error;
}

}  // namespace

bool identity_of_open_file(HANDLE handle, file_identity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file_id_of(handle, identity))
    return true;
  if (!GetFileInformationByHandle(handle, &info))
    return false;
  identity = identity_of(handle, info);
  return true;
}

void start_game_library() {
  // Without a system driver: the one that the library would detect makes
  // a window of its own, shows it and takes the keyboard focus from the
  // console, whose key press the final pause waits for; it also loads and
  // probes DirectX. The search and the name conversions need no driver.
  install_allegro(SYSTEM_NONE, &errno, atexit);
  // Names in every script, not only those of the ANSI code page, reach
  // the program as UTF-8.
  set_filename_encoding(U_UNICODE);
}

void finish_game_library() {
  // The library shuts down at exit, as it registered itself.
}

const int file_out_of_memory = ERROR_NOT_ENOUGH_MEMORY;
const int file_too_large = ERROR_NOT_ENOUGH_MEMORY;

std::string name_from_search(const char* found) {
  return joined_surrogate_pairs(found);
}

bool is_out_of_space(int error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

std::string system_error_text(int error) {
  // Wide, so that a Windows without English words gives its own in any
  // language, which the ANSI code page might not hold, and UTF-8 as every
  // other text of the run.
  wchar_t* words = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD size = 0;
  for (WORD language : {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)}) {
    size = FormatMessageW(flags, nullptr, static_cast<DWORD>(error), language,
                          reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    if (size != 0)
      break;
  }
  std::string text = size == 0 ? "error " + std::to_string(error)
                               : utf8_of(std::wstring(words, size));
  if (words != nullptr)
    LocalFree(words);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

bool may_open_unexamined(std::uint64_t) {
  // The search's find data tells no reparse point from a file.
  return false;
}

entry_kind examine_entry(const char* name, file_identity& identity,
                         int& error) {
  std::wstring wide = wide_name(name);
  if (wide.empty()) {
    error = ERROR_NO_UNICODE_TRANSLATION;
    return entry_kind::missing;
  }
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = last_error();
    return entry_kind::missing;
  }
  error = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      error = last_error();
      return entry_kind::missing;
    }
    FindClose(find);
    // For a reparse point, the find data's first reserved field is its tag.
    if (is_link_reparse_tag(found.dwReserved0))
      return entry_kind::symbolic_link;
  }
  // Without any access; a directory or a device name is not opened as a
  // file at all.
  HANDLE handle;
  file_state state;
  int opened = open_disk_file(name, 0, handle, state);
  if (opened == file_not_regular)
    return entry_kind::other;
  if (opened != 0) {
    error = opened;
    return entry_kind::missing;
  }
  identity = state.identity;
  CloseHandle(handle);
  return entry_kind::regular_file;
}

bool identity_of_stream(int stream, file_identity& identity) {
  HANDLE handle =
      GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!file_id_of(handle, identity)) {
    if (!GetFileInformationByHandle(handle, &info))
      return false;
    identity = identity_of(handle, info);
  }
  // Wine knows no volume of a handle that it was handed at start: then it
  // is taken to be that of the directory, whose files are the candidates.
  if (identity.device == 0) {
    HANDLE here = CreateFileW(
        L".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    file_identity directory;
    if (here != INVALID_HANDLE_VALUE && file_id_of(here, directory))
      identity.device = directory.device;
    if (here != INVALID_HANDLE_VALUE)
      CloseHandle(here);
  }
  return true;
}

int open_regular_file(const char* name, native_file& file, file_state& state) {
  HANDLE handle;
  int error = open_disk_file(name, GENERIC_READ | READ_CONTROL, handle, state);
  if (error == 0)
    file = as_native(handle);
  return error;
}

int look_at_name(const char* name, bool, file_state& state) {
  // Opening the file asks its file system, a share's server too.
  HANDLE handle;
  int error = open_disk_file(name, 0, handle, state);
  if (error == 0)
    CloseHandle(handle);
  return error;
}

void close_file(native_file file) {
  if (file != no_file)
    CloseHandle(as_handle(file));
}

int read_some(native_file file, char* data, std::size_t size,
              std::size_t& got) {
  DWORD chunk = one_transfer(size);
  DWORD n = 0;
  if (!ReadFile(as_handle(file), data, chunk, &n, nullptr))
    return last_error();
  got = n;
  return 0;
}

int read_some_at(native_file file, std::uint64_t offset, char* data,
                 std::size_t size, std::size_t& got) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(as_handle(file), at, nullptr, FILE_BEGIN))
    return last_error();
  return read_some(file, data, size, got);
}

bool settle_line_ends(std::string& text) {
  return !drop_carriage_returns(text);
}
