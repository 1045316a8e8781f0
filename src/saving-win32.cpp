// Saving's steps on Windows (saving.h; save_batch.cpp takes them in
// turn). A file is replaced by a new file in the same directory that
// takes the original's security descriptor (security.h), attributes,
// creation time and named streams (streams.h), is flushed to the disk,
// and is then moved over the original in one step, through its own
// handle. Each line feed of the text is written as a carriage return and
// a line feed, as text mode writes it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "empty_writes.h"
#include "leftovers.h"
#include "saving.h"
#include "security.h"
#include "streams.h"
#include "text_file.h"
#include "text_mode.h"
#include "windows_api.h"

bool delete_on_close(HANDLE file, bool wanted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = wanted;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition);
}

namespace {

// Sets a file's attributes and, unless it is 0, its creation time; the
// times left at 0 stay as they are.
int set_basic_information(HANDLE to, DWORD attributes, std::uint64_t created) {
  FILE_BASIC_INFO basic = {};
  basic.CreationTime.QuadPart = static_cast<LONGLONG>(created);
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic))
    return last_error();
  return 0;
}

// Compresses an open file with the file system's default format, or
// makes it plain (FSCTL_SET_COMPRESSION), data already written included.
int set_compression(HANDLE file, bool compressed) {
  USHORT format =
      compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  if (!DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format,
                       nullptr, 0, &returned, nullptr)) {
    return last_error();
  }
  return 0;
}

// The attributes of a new file while it waits to take its name: hidden,
// and not read-only, which would keep the rest from being written and its
// mark from being set or cleared.
DWORD waiting_attributes(DWORD original) {
  return (original & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_HIDDEN;
}

// The system's own name of a file, which renaming through a handle
// takes: its full path after \??\ (C:\dir\a.txt is \??\C:\dir\a.txt, and
// \\server\share\a.txt is \??\UNC\server\share\a.txt).
std::wstring system_path_of(const std::wstring& name) {
  DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size())
    return std::wstring();
  full.resize(size);
  if (full.starts_with(L"\\\\?\\"))
    return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\"))
    return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Whether a rename through a handle failed for want of what the system or
// its file system has, not for the file.
bool is_unsupported_rename(int error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx, which the headers declare
// only for a Windows 10 target.
const auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// One rename of the file that `set` gives the information of, over the
// file of the system path `path`, with FILE_RENAME_INFO's flags
// (`extended`, for FileRenameInfoEx) or its ReplaceIfExists alone.
int rename_once(const set_file_information& set, const std::wstring& path,
                bool extended) {
  std::size_t bytes = path.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // Flags and ReplaceIfExists share the start of the structure.
  DWORD flags = extended ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
                               FILE_RENAME_FLAG_POSIX_SEMANTICS
                         : TRUE;
  std::memcpy(buffer.data(), &flags, extended ? sizeof flags : 1);
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(path.begin(), path.end(), rename->FileName);
  if (!set(extended ? file_rename_info_ex : FileRenameInfo, rename,
           static_cast<DWORD>(buffer.size()))) {
    return last_error();
  }
  return 0;
}

// Moves the file that `handle` holds over `name`, through the handle.
int rename_through(HANDLE handle, const std::wstring& name,
                   bool& posix_semantics) {
  std::wstring path = system_path_of(name);
  if (path.empty())
    return last_error();
  return rename_to_system_path(
      path,
      [handle](FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
        return SetFileInformationByHandle(handle, kind, data, size) != 0;
      },
      posix_semantics);
}

// One try at putting the new file in place: it takes the original's
// attributes while it still goes on close, and stops going only to be
// moved at once, through its own handle. Refused, it is hidden and goes on
// close again, so that a run killed while it waits to try again leaves
// nothing; where the file system cannot rename through a handle
// (`unsupported`), it is left to be moved by name once it is closed. A
// failure after which the rename may have been done all the same never
// marks it again: it may hold the original's name by now.
int rename_marked(HANDLE handle, const std::wstring& name,
                  const std::string& utf8_name, DWORD attributes,
                  bool& posix_semantics, bool& unsupported) {
  unsupported = false;
  file_identity ours;
  bool known = identity_of_open_file(handle, ours);
  if (int error = set_basic_information(handle, attributes, 0))
    return error;
  if (!delete_on_close(handle, false))
    return last_error();
  int error = rename_through(handle, name, posix_semantics);
  unsupported = is_unsupported_rename(error);
  if (error == 0 || unsupported)
    return error;
  auto look = [&utf8_name](file_identity& there) {
    file_state state;
    int looked = look_at_name(utf8_name.c_str(), true, state);
    there = state.identity;
    return looked;
  };
  switch (outcome_of_failed_rename(error, known ? &ours : nullptr, look)) {
    case rename_outcome::done:
      return 0;
    case rename_outcome::unknown:
      return file_rename_unknown;
    case rename_outcome::not_done:
      break;
  }
  // Hidden and writable again, it takes the mark again, which a read-only
  // file refuses; should that fail too, close_and_unlink removes it by its
  // name.
  set_basic_information(handle, waiting_attributes(attributes), 0);
  delete_on_close(handle, true);
  return error;
}

}  // namespace

int rename_to_system_path(const std::wstring& path,
                          const set_file_information& set,
                          bool& posix_semantics) {
  // POSIX semantics (Windows 10 1709 and later, NTFS) replace an original
  // that another program holds open with delete sharing, as a search
  // indexer or a virus scanner does; the plain rename is refused then.
  if (posix_semantics) {
    int error = rename_once(set, path, true);
    if (!is_unsupported_rename(error))
      return error;
    posix_semantics = false;
  }
  return rename_once(set, path, false);
}

bool is_refused_for_a_handle(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

rename_outcome outcome_of_failed_rename(
    int error, const file_identity* ours,
    const std::function<int(file_identity&)>& look) {
  if (is_refused_for_a_handle(error))
    return rename_outcome::not_done;
  file_identity there;
  if (ours == nullptr || look(there) != 0)
    return rename_outcome::unknown;
  return is_same_file(*ours, there) ? rename_outcome::done
                                    : rename_outcome::not_done;
}

int keep_storage_attributes(DWORD original,
                            const std::function<int(DWORD&)>& read_attributes,
                            const std::function<int(bool)>& set_compressed) {
  const DWORD encrypted = FILE_ATTRIBUTE_ENCRYPTED;
  const DWORD compressed = FILE_ATTRIBUTE_COMPRESSED;
  DWORD made = 0;
  if (int error = read_attributes(made))
    return error;
  if (((original ^ made) & encrypted) != 0)
    return file_encryption_not_kept;
  if (((original ^ made) & compressed) == 0)
    return 0;
  if (set_compressed((original & compressed) != 0) != 0)
    return file_compression_not_kept;
  if (int error = read_attributes(made))
    return error;
  return ((original ^ made) & compressed) == 0 ? 0 : file_compression_not_kept;
}

int outcome_of_leaving_copy(int mark_error) {
  return mark_error == 0 || mark_error == ERROR_FILE_NOT_FOUND
             ? file_rename_unknown
             : file_rename_unknown_unmarked;
}

int rename_retrying(const std::function<int()>& rename,
                    const std::function<void(unsigned)>& wait,
                    const std::function<int()>& look_again,
                    rename_waits& waits) {
  // Without POSIX semantics (before Windows 10 1709; FAT, exFAT, SMB), a
  // replace whose target another program holds open is refused as "access
  // denied" (MS-FSCC 2.4.42, ReplaceIfExists), as a lasting lack of the
  // right to delete is: the two cannot be told apart, so both are waited
  // for, within the run's bound.
  int error = rename();
  for (unsigned pause : {10u, 30u, 100u, 300u}) {
    if (!is_refused_for_a_handle(error) || pause > waits.left)
      break;
    waits.left -= pause;
    wait(pause);
    if (int changed = look_again())
      return changed;
    error = rename();
  }
  return error;
}

std::vector<int> make_batch_durable(save_batch& batch) {
  // Every new file is on the disk before any takes its name.
  std::vector<int> errors(batch.files.size(), 0);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    if (!FlushFileBuffers(as_handle(batch.files[i].file)))
      errors[i] = last_error();
  }
  return errors;
}

int rename_over_original(save_batch& batch, staged_file& file) {
  HANDLE handle = as_handle(file.file);
  std::wstring name = wide_name(file.name);
  auto sleep = [](unsigned pause) { Sleep(pause); };
  auto look_again = [&batch, &file] {
    file_state now;
    return original_as_loaded(batch, file, now);
  };
  bool by_name = false;
  bool posix_anywhere = true;
  bool& posix_semantics =
      file.directory_index < batch.directories.size()
          ? batch.directories[file.directory_index].posix_renames
          : posix_anywhere;
  int error = rename_retrying(
      [handle, &name, &file, &posix_semantics, &by_name] {
        return rename_marked(handle, name, file.name, file.attributes,
                             posix_semantics, by_name);
      },
      sleep, look_again, batch.waits);
  if (error == file_rename_unknown) {
    // Neither file is deleted: the new one, visible now, either has the
    // original's name or stands beside it under its own, read-only, which
    // a later run's removal of what killed runs left spares: where a
    // server's rename replaces in two steps, it may be all that is left.
    // It is marked by its name, never through its handle, which may hold
    // the original's name by now.
    CloseHandle(handle);
    file.file = no_file;
    bool marked = SetFileAttributesW(wide_name(file.temporary).c_str(),
                                     file.attributes | FILE_ATTRIBUTE_READONLY);
    error = outcome_of_leaving_copy(marked ? 0 : last_error());
    file.left_as = file.temporary;
    file.temporary.clear();
    return error;
  }
  bool closed = CloseHandle(handle);
  file.file = no_file;
  if (by_name) {
    if (!closed)
      return last_error();
    // Time has passed since the look before the rename through the
    // handle, which did not try: the original is looked at again before
    // the first rename by name too.
    if (int changed = look_again())
      return changed;
    std::wstring temporary = wide_name(file.temporary);
    error = rename_retrying(
        [&temporary, &name] {
          return MoveFileExW(temporary.c_str(), name.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                     ? 0
                     : last_error();
        },
        sleep, look_again, batch.waits);
  }
  if (error != 0)
    return error;
  file.temporary.clear();
  return 0;
}

void close_and_unlink(staged_file& file) {
  if (file.file != no_file)
    CloseHandle(as_handle(file.file));
  file.file = no_file;
  if (!file.temporary.empty()) {
    std::wstring temporary = wide_name(file.temporary);
    // A read-only file is deleted only once it is read-only no more; one
    // that a virus scanner or an indexer opened for a moment, once it is
    // let go.
    for (unsigned pause : {0u, 10u, 30u, 100u}) {
      Sleep(pause);
      if (DeleteFileW(temporary.c_str()))
        break;
      DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED &&
          SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_HIDDEN)) {
        DeleteFileW(temporary.c_str());
        break;
      }
      if (error != ERROR_SHARING_VIOLATION)
        break;
    }
  }
  file.temporary.clear();
}

save_batch::save_batch()
    : most_files(128),
      next_suffix(GetCurrentProcessId() * 2654435761u ^ GetTickCount()) {}

save_batch::~save_batch() {
  for (staged_file& file : files)
    close_and_unlink(file);
}

int open_save_directory(save_directory&) {
  return 0;
}

int refusal_of_replacing(const loaded_file& loaded, const save_directory&,
                         staged_file&) {
  // Windows replaces no read-only file, and nor does saving where the
  // file system would: the search leaves such files out, and one made
  // read-only since is left as it is.
  if ((loaded.seen.attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return ERROR_ACCESS_DENIED;
  return 0;
}

int create_replacement(save_batch& batch, const loaded_file& loaded,
                       staged_file& file) {
  save_directory& folder = batch.directories[file.directory_index];
  const std::string& directory = folder.path;
  std::vector<std::wstring> streams;
  int error = find_named_streams(wide_name(file.name), streams);
  if (error != 0)
    return error;
  // Only a run that makes a new file in the folder removes what killed
  // runs left there, before its first.
  if (!folder.swept) {
    remove_copies_of_killed_runs(directory);
    folder.swept = true;
  }
  HANDLE created = INVALID_HANDLE_VALUE;
  DWORD access =
      GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE;
  // A file made with FILE_ATTRIBUTE_ENCRYPTED is encrypted from its first
  // byte, as an encrypted original is; EncryptFileW, which encrypts a
  // file made before, needs it closed and unheld, and the new file is
  // held until it takes its name.
  DWORD made_as = FILE_ATTRIBUTE_HIDDEN |
                  (loaded.seen.attributes & FILE_ATTRIBUTE_ENCRYPTED);
  for (int attempt = 0; attempt < 100; ++attempt) {
    file.temporary = next_hidden_name(batch, directory);
    created = CreateFileW(wide_name(file.temporary).c_str(), access, 0, nullptr,
                          CREATE_NEW, made_as, nullptr);
    error = created == INVALID_HANDLE_VALUE ? last_error() : 0;
    // Without the right to change its owner, or its access list, the file
    // is made without asking for it; where it then needs another owner,
    // or another list, the original stays.
    if (error == ERROR_ACCESS_DENIED && (access & WRITE_OWNER) != 0) {
      access &= ~WRITE_OWNER;
      continue;
    }
    if (error == ERROR_ACCESS_DENIED && (access & WRITE_DAC) != 0) {
      access &= ~WRITE_DAC;
      continue;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      break;
  }
  if (error != 0) {
    file.temporary.clear();
    return error;
  }
  file.file = as_native(created);
  file.access = access;
  // The named streams are made by name, which a file that is to go on
  // close no longer has: a file with none takes that mark right after it
  // is made, one with some once they are made, so that a run killed in
  // between leaves no hidden file but where it had streams to copy.
  error = copy_named_streams(wide_name(file.name), wide_name(file.temporary),
                             streams);
  if (error == 0 && !delete_on_close(created, true))
    error = last_error();
  return error;
}

int write_some(native_file file, const char* data, std::size_t size,
               std::size_t& written) {
  DWORD chunk = one_transfer(size);
  unsigned empty_writes = 0;
  for (;;) {
    DWORD n = 0;
    if (!WriteFile(as_handle(file), data, chunk, &n, nullptr))
      return last_error();
    if (gives_up_after(n, empty_writes))
      return ERROR_WRITE_FAULT;
    if (n != 0) {
      written = n;
      return 0;
    }
  }
}

int write_file_text(native_file file, const std::string& text) {
  return write_as_text_mode(text.data(), text.size(),
                            [file](const char* data, std::size_t n) {
                              return write_all(file, data, n);
                            });
}

int keep_attributes(const loaded_file& loaded, staged_file& file) {
  HANDLE created = as_handle(file.file);
  BY_HANDLE_FILE_INFORMATION original;
  if (!GetFileInformationByHandle(as_handle(loaded.file), &original))
    return last_error();
  int error = copy_security(as_handle(loaded.file), created,
                            (file.access & WRITE_DAC) != 0);
  if (error != 0)
    return error;
  // The creation time now, the attributes when it takes the name.
  file.attributes = original.dwFileAttributes;
  error = set_basic_information(created, waiting_attributes(file.attributes),
                                ticks(original.ftCreationTime));
  if (error != 0)
    return error;
  return keep_storage_attributes(
      file.attributes,
      [created](DWORD& attributes) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(created, &info))
          return last_error();
        attributes = info.dwFileAttributes;
        return 0;
      },
      [created](bool compressed) {
        return set_compression(created, compressed);
      });
}

std::vector<save_failure> finish_saves(save_batch&) {
  // Each new file was flushed before it took its name; the renames reach
  // the disk with the file system's log. Windows documents no call that
  // makes a rename in one volume durable (MOVEFILE_WRITE_THROUGH is for a
  // move done as a copy), and no flush of a directory.
  return {};
}
