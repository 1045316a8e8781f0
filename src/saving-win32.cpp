// Saving on Windows. A file is replaced by a new file in the same
// directory that takes the original's security descriptor, attributes,
// creation time and named streams, is flushed to the disk, and is then
// moved over the original in one step, through its own handle. Each line
// feed of the text is written as a carriage return and a line feed, as
// text mode writes it.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "saving.h"
#include "text_file.h"
#include "text_mode.h"
#include "windows_api.h"

namespace {

int write_all(HANDLE handle, const char* data, std::size_t size) {
  unsigned empty_writes = 0;
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr))
      return last_error();
    if (gives_up_after(written, empty_writes))
      return ERROR_WRITE_FAULT;
    data += written;
    size -= written;
  }
  return 0;
}

std::string directory_of(const std::string& name) {
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool has_no_security(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED ||
         error == ERROR_INVALID_FUNCTION;
}

sid_bytes bytes_of(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid))
    return {};
  auto* start = static_cast<unsigned char*>(sid);
  return sid_bytes(start, start + GetLengthSid(sid));
}

// The owner of an open file, as its bytes.
int read_owner_of(HANDLE file, sid_bytes& owner) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &sid, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS)
    return static_cast<int>(got);
  owner = bytes_of(sid);
  LocalFree(descriptor);
  return 0;
}

// Only a holder of SeRestorePrivilege may give a file to another owner;
// an elevated run holds it, disabled, and enables it once it needs it.
void enable_restore_privilege() {
  static bool tried = false;
  if (tried)
    return;
  tried = true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                            &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

int set_owner_of(HANDLE file, const sid_bytes& owner) {
  enable_restore_privilege();
  sid_bytes copy = owner;
  DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              copy.data(), nullptr, nullptr, nullptr);
  return static_cast<int>(set);
}

// Gives the new file what the original's security descriptor holds: its
// owner (keep_owner), and its access control list as the original has it:
// inherited entries come from the directory again, the same as before,
// and explicit ones are set. A volume without security (FAT) has none.
// Where the new file could not be opened to change its list (`can_set`
// false: a share that grants "Change" only, a folder whose OWNER RIGHTS
// entry leaves the right out), it keeps the list it was made with, if
// that grants exactly what the original's does; otherwise the original
// stays as it is, for its access is never to change.
int copy_security(HANDLE from, HANDLE to, bool can_set) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got =
      GetSecurityInfo(from, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (has_no_security(got))
    return 0;
  if (got != ERROR_SUCCESS)
    return static_cast<int>(got);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  what |= (control & SE_DACL_PROTECTED) != 0
              ? PROTECTED_DACL_SECURITY_INFORMATION
              : UNPROTECTED_DACL_SECURITY_INFORMATION;
  int error = keep_owner(
      bytes_of(owner), [to](sid_bytes& now) { return read_owner_of(to, now); },
      [to](const sid_bytes& wanted) { return set_owner_of(to, wanted); });
  if (error == 0 && !can_set) {
    PACL made = nullptr;
    PSECURITY_DESCRIPTOR made_descriptor = nullptr;
    DWORD read =
        GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, &made, nullptr, &made_descriptor);
    if (read != ERROR_SUCCESS || !grants_same_access(dacl, made))
      error = file_access_not_kept;
    if (read == ERROR_SUCCESS)
      LocalFree(made_descriptor);
  } else if (error == 0 && dacl != nullptr) {
    DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr,
                                dacl, nullptr);
    // The original's list was read: one that cannot be set is not kept.
    error = has_no_security(set) ? file_access_not_kept : static_cast<int>(set);
  }
  LocalFree(descriptor);
  return error;
}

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
      error = write_all(out, block, n);
    }
  }
  if (out != INVALID_HANDLE_VALUE && !CloseHandle(out) && error == 0)
    error = last_error();
  CloseHandle(in);
  return error;
}

// The named streams of the original, such as the Zone.Identifier that a
// download carries, by their suffixes (":Zone.Identifier:$DATA"). A file
// system without them has none.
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

// The attributes of a new file while it waits to take its name: hidden,
// and not read-only, which would keep the rest from being written and its
// mark from being set or cleared.
DWORD waiting_attributes(DWORD original) {
  return (original & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_HIDDEN;
}

// Whether the file goes when its handle is closed, as it does while it
// waits to take its name: then a run that is ended, even killed, leaves
// no new file behind, because the system closes the handles of a process
// that ends however it ends (FILE_DISPOSITION_INFO's DeleteFile).
bool delete_on_close(HANDLE file, bool wanted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = wanted;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition);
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
bool is_unsupported(int error) {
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
int rename_through(HANDLE handle, const std::wstring& name) {
  std::wstring path = system_path_of(name);
  if (path.empty())
    return last_error();
  return rename_to_system_path(
      path, [handle](FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
        return SetFileInformationByHandle(handle, kind, data, size) != 0;
      });
}

// The name of the file that `handle` holds, within its volume or share,
// as FileNameInfo gives it: "\dir\a.txt", "\server\share\dir\a.txt".
std::wstring name_of_handle(HANDLE handle) {
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(buffer.size()))) {
    return std::wstring();
  }
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// One try at putting the new file in place: it takes the original's
// attributes while it still goes on close, and stops going only to be
// moved at once, through its own handle. Refused, it is hidden and goes on
// close again, so that a run killed while it waits to try again leaves
// nothing; where the file system cannot rename through a handle
// (`unsupported`), it is left to be moved by name once it is closed.
int rename_marked(HANDLE handle, const std::wstring& name, DWORD attributes,
                  bool& unsupported) {
  unsupported = false;
  if (int error = set_basic_information(handle, attributes, 0))
    return error;
  if (!delete_on_close(handle, false))
    return last_error();
  int error = rename_through(handle, name);
  unsupported = is_unsupported(error);
  if (error != 0 && !unsupported &&
      renamed_after_all(
          error, [handle] { return name_of_handle(handle); },
          system_path_of(name))) {
    return 0;
  }
  // Hidden and writable again, it takes the mark again, which a read-only
  // file refuses; should that fail too, release removes it by its name.
  if (error != 0 && !unsupported) {
    set_basic_information(handle, waiting_attributes(attributes), 0);
    delete_on_close(handle, true);
  }
  return error;
}

}  // namespace

namespace {

// What an access list grants and denies to whom: for each kind of entry
// and SID, the rights of all its entries that apply to the file; an entry
// of another kind (an object's, a callback's) stands as its own bytes.
std::map<std::pair<int, sid_bytes>, ACCESS_MASK> effective_entries(
    const ACL* acl) {
  std::map<std::pair<int, sid_bytes>, ACCESS_MASK> entries;
  GENERIC_MAPPING file_rights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                 FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &entry))
      continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_DENIED_ACE_TYPE) {
      auto* bytes = static_cast<const unsigned char*>(entry);
      entries[{-1, sid_bytes(bytes, bytes + header->AceSize)}] = 0;
      continue;
    }
    // Allowed and denied entries have the same layout.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    ACCESS_MASK mask = ace->Mask;
    MapGenericMask(&mask, &file_rights);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    entries[{header->AceType, bytes_of(sid)}] |= mask;
  }
  return entries;
}

}  // namespace

bool grants_same_access(const ACL* a, const ACL* b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  return effective_entries(a) == effective_entries(b);
}

int keep_owner(const sid_bytes& original,
               const std::function<int(sid_bytes&)>& read_owner,
               const std::function<int(const sid_bytes&)>& set_owner) {
  if (original.empty())
    return 0;
  sid_bytes now;
  if (int error = read_owner(now))
    return has_no_security(static_cast<DWORD>(error)) ? 0 : error;
  if (now == original)
    return 0;
  if (set_owner(original) != 0)
    return file_owner_not_kept;
  if (int error = read_owner(now))
    return error;
  return now == original ? 0 : file_owner_not_kept;
}

int rename_to_system_path(const std::wstring& path,
                          const set_file_information& set) {
  // POSIX semantics (Windows 10 1709 and later, NTFS) replace an original
  // that another program holds open with delete sharing, as a search
  // indexer or a virus scanner does; the plain rename is refused then.
  int error = rename_once(set, path, true);
  if (is_unsupported(error))
    error = rename_once(set, path, false);
  return error;
}

bool is_refused_for_a_handle(int error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

bool renamed_after_all(int error, const std::function<std::wstring()>& named,
                       const std::wstring& system_path) {
  if (error == 0 || is_refused_for_a_handle(error))
    return false;
  // \??\C:\dir\a.txt is \dir\a.txt on its volume, and
  // \??\UNC\server\share\a.txt is \server\share\a.txt.
  std::wstring within;
  if (system_path.starts_with(L"\\??\\UNC\\")) {
    within = system_path.substr(7);
  } else if (system_path.size() > 6 && system_path[5] == L':') {
    within = system_path.substr(6);
  } else {
    return false;
  }
  std::wstring now = named();
  return !now.empty() &&
         CompareStringOrdinal(now.data(), static_cast<int>(now.size()),
                              within.data(), static_cast<int>(within.size()),
                              TRUE) == CSTR_EQUAL;
}

int rename_retrying(const std::function<int()>& rename,
                    const std::function<void(unsigned)>& wait,
                    rename_waits& waits) {
  int error = rename();
  bool waited = false;
  for (unsigned pause : {10u, 30u, 100u, 300u}) {
    if (!is_refused_for_a_handle(error) || pause > waits.left ||
        (error == ERROR_ACCESS_DENIED && waits.denial_lasts)) {
      break;
    }
    waits.left -= pause;
    wait(pause);
    waited = true;
    error = rename();
  }
  if (waited && error == ERROR_ACCESS_DENIED)
    waits.denial_lasts = true;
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

int take_name(save_batch& batch, staged_file& file) {
  HANDLE handle = as_handle(file.file);
  std::wstring name = wide_name(file.name);
  auto sleep = [](unsigned pause) { Sleep(pause); };
  bool by_name = false;
  int error = rename_retrying(
      [handle, &name, &file, &by_name] {
        return rename_marked(handle, name, file.attributes, by_name);
      },
      sleep, batch.waits);
  bool closed = CloseHandle(handle);
  file.file = no_file;
  if (by_name) {
    if (!closed)
      return last_error();
    std::wstring temporary = wide_name(file.temporary);
    error = rename_retrying(
        [&temporary, &name] {
          return MoveFileExW(temporary.c_str(), name.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                     ? 0
                     : last_error();
        },
        sleep, batch.waits);
  }
  if (error != 0)
    return error;
  file.temporary.clear();
  return 0;
}

void release(staged_file& file) {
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

void hold_ending_signals(bool) {}

save_batch::save_batch()
    : most_files(128),
      next_suffix(GetCurrentProcessId() * 2654435761u ^ GetTickCount()) {}

save_batch::~save_batch() {
  for (staged_file& file : files)
    release(file);
}

int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch) {
  // Windows replaces no read-only file, and nor does saving where the
  // file system would: the search leaves such files out, and one made
  // read-only since is left as it is.
  if ((loaded.seen.attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return ERROR_ACCESS_DENIED;
  staged_file file;
  file.name = name;
  file.seen = loaded.seen;
  std::string directory = directory_of(name);
  std::vector<std::wstring> streams;
  int error = find_named_streams(wide_name(name), streams);
  if (error != 0)
    return error;
  HANDLE created = INVALID_HANDLE_VALUE;
  DWORD access =
      GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    file.temporary = next_hidden_name(batch, directory);
    created = CreateFileW(wide_name(file.temporary).c_str(), access, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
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
  // The named streams are made by name, which a file that is to go on
  // close no longer has: a file with none takes that mark right after it
  // is made, one with some once they are made, so that a run killed in
  // between leaves no hidden file but where it had streams to copy.
  error =
      copy_named_streams(wide_name(name), wide_name(file.temporary), streams);
  if (error == 0 && !delete_on_close(created, true))
    error = last_error();
  BY_HANDLE_FILE_INFORMATION original;
  if (error == 0)
    error = write_as_text_mode(text.data(), text.size(),
                               [created](const char* data, std::size_t n) {
                                 return write_all(created, data, n);
                               });
  if (error == 0 &&
      !GetFileInformationByHandle(as_handle(loaded.file), &original)) {
    error = last_error();
  }
  if (error == 0)
    error = copy_security(as_handle(loaded.file), created,
                          (access & WRITE_DAC) != 0);
  // The creation time now, the attributes when it takes the name.
  if (error == 0) {
    file.attributes = original.dwFileAttributes;
    error = set_basic_information(created, waiting_attributes(file.attributes),
                                  ticks(original.ftCreationTime));
  }
  return join_batch(batch, file, text.size(), error);
}

std::vector<save_failure> finish_saves(save_batch&) {
  // Each new file was flushed before it took its name; the renames reach
  // the disk with the file system's log. Windows documents no call that
  // makes a rename in one volume durable (MOVEFILE_WRITE_THROUGH is for a
  // move done as a copy), and no flush of a directory.
  return {};
}
