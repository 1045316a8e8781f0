// What the Windows sources of loading and saving share of the system's
// API: handles as the neutral interface keeps them, wide names, times and
// error codes.
#ifndef TIDY_PATHS_WINDOWS_API_H_
#define TIDY_PATHS_WINDOWS_API_H_

#include <windows.h>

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

// Whether two access lists grant and deny the same rights to every
// token: each right decided by the same entries in the same order, as
// Windows takes them, where only the entries that apply to the file
// itself (not those only for what a folder's children inherit) count,
// explicit or inherited alike, their generic rights as a file maps them.
// No list at all (null: everyone may do anything) is the same only as
// none.
bool grants_same_access(const ACL* a, const ACL* b);

// Whether a new file's security descriptor (`made`) gives the access of
// the original's: the same list, protected from inheritance or not alike.
bool keeps_access(PSECURITY_DESCRIPTOR original, PSECURITY_DESCRIPTOR made);

// A SID, as its bytes.
using sid_bytes = std::vector<unsigned char>;

// Gives the new file the original's owner where it has another: through
// `set_owner`, then reading it again with `read_owner`, since a file
// system may answer success and keep its own (Wine's does). Returns 0,
// file_owner_not_kept, or the error of a read.
int keep_owner(const sid_bytes& original,
               const std::function<int(sid_bytes&)>& read_owner,
               const std::function<int(const sid_bytes&)>& set_owner);

// The entries of a system access list that carry a file's mandatory
// integrity label and its resource attributes, each as its bytes, in
// order.
using label_entries = std::vector<sid_bytes>;

// Gives the new file the original's label and resource attributes where
// it has others (one from its folder, or none): through `set_labels`,
// then reading them again with `read_labels`. A label above the runner's
// own level is refused, and a file without the right to change its owner
// takes none: then the original stays as it is, for a Medium process
// could write to a converted file that it could not write to before.
// Returns 0, file_label_not_kept, or the error of a read.
int keep_labels(const label_entries& original,
                const std::function<int(label_entries&)>& read_labels,
                const std::function<int(const label_entries&)>& set_labels);

// A security descriptor in self-relative form, as its bytes.
using descriptor_bytes = std::vector<unsigned char>;

// Gives the new file the original's access list (in `original`, the
// descriptor as the original's file system gave it) through `set_list`,
// where the runner may change the new file's (`can_set`), and keeps it
// only where the new file's list, read again (`read_list`), decides every
// right as the original's does (keeps_access): a file system may answer
// success and keep, or work out, a list of its own. Returns 0,
// file_access_not_kept, or the error of the set.
int keep_access_list(PSECURITY_DESCRIPTOR original, bool can_set,
                     const std::function<int(PSECURITY_DESCRIPTOR)>& set_list,
                     const std::function<int(descriptor_bytes&)>& read_list);

inline int last_error() {
  return static_cast<int>(GetLastError());
}

#endif  // TIDY_PATHS_WINDOWS_API_H_
