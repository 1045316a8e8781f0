// The steps of loading and saving that each platform takes with its own
// calls: loading's in text_file-posix.cpp and text_file-win32.cpp, which
// text_file.cpp puts together, and saving's in saving-posix.cpp and
// saving-win32.cpp, which save_batch.cpp puts together, once for both;
// and the two loops written once over them, read_at and write_all.
#ifndef TIDY_PATHS_SAVING_H_
#define TIDY_PATHS_SAVING_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "text_file.h"

// Opens `name` for reading, never through a symbolic link, and only if it
// is a regular file; `state` receives what the open file is.
int open_regular_file(const char* name, native_file& file, file_state& state);

// Looks at what `name` stands for now, without following a link; where
// `fresh`, never from a cache of the file system's.
int look_at_name(const char* name, bool fresh, file_state& state);

void close_file(native_file file);

// One read of up to `size` bytes, from where the file stands (read_some)
// or at `offset` (read_some_at); `got` is 0 only at the end of the file.
int read_some(native_file file, char* data, std::size_t size, std::size_t& got);
int read_some_at(native_file file, std::uint64_t offset, char* data,
                 std::size_t size, std::size_t& got);

// Reads up to `size` bytes at `offset`; `got` is short only at the end.
int read_at(native_file file, std::uint64_t offset, char* data,
            std::size_t size, std::size_t& got);

// Turns the bytes read into the text as text mode reads it. Returns
// whether the text, written back as text mode writes it, is those bytes.
bool settle_line_ends(std::string& text);

// The characters that end a directory's part of a name.
#ifdef _WIN32
inline constexpr std::string_view directory_separators = "/\\";
#else
inline constexpr std::string_view directory_separators = "/";
#endif

// Learns, once a run, what saving needs to know of a directory that new
// files are made in (save_batch.h), whose `path` is set.
int open_save_directory(save_directory& directory);

// Why the loaded file cannot be replaced at all, before anything is made
// for it: on Windows a read-only mark; on POSIX systems inode flags that
// keep it, or its directory, from taking a new file's name. What the new
// file is to carry of those flags `file` keeps.
int refusal_of_replacing(const loaded_file& loaded,
                         const save_directory& directory, staged_file& file);

// Makes the new file that is to replace the loaded one, in its directory,
// hidden from the search, with what the platform must give it before its
// bytes: on POSIX systems the original's permission bits and inode flags,
// on Windows its named streams; on Windows the first new file of a
// directory also removes what killed runs left there (leftovers.h). Fills
// `file.file`, and `file.temporary` where the new file has a name.
int create_replacement(save_batch& batch, const loaded_file& loaded,
                       staged_file& file);

// One write of up to `size` bytes, of which `written` took some: on
// Windows at least one, after a while of writes that take nothing
// (empty_writes.h); on POSIX systems as many as write(2) took.
int write_some(native_file file, const char* data, std::size_t size,
               std::size_t& written);

// Writes all `size` bytes of `data`, with write_some; 0 or the system's
// error code.
int write_all(native_file file, const char* data, std::size_t size);

// Writes the text into the new file as text mode writes it: on Windows
// each line feed as a carriage return and a line feed.
int write_file_text(native_file file, const std::string& text);

// Gives the new file, once its bytes are written, what the original
// carries besides them, where allowed (attributes.h, security.h).
int keep_attributes(const loaded_file& loaded, staged_file& file);

// Makes the new files of the batch durable; one error code a file, 0 for
// those that are. On POSIX systems it first sees whether a directory's
// inode flags changed during the batch, and if so gives each of its new
// files what it lacks, or fails it.
std::vector<int> make_batch_durable(save_batch& batch);

#ifndef _WIN32
// The descriptor that an open file is on POSIX systems.
inline int as_fd(native_file file) {
  return static_cast<int>(file);
}

// One read or write, `call`, tried again while a signal interrupts it:
// 0 with the bytes it took in `count`, or its errno.
template <typename Call>
int count_of_transfer(Call call, std::size_t& count) {
  auto n = call();
  while (n < 0 && errno == EINTR)
    n = call();
  if (n < 0)
    return errno;
  count = static_cast<std::size_t>(n);
  return 0;
}
#endif

// Puts one durable new file in place of its original, in one step: it
// takes the original's name. Its open file is closed first, so that a
// failure that the close reports still keeps the original. On Windows,
// where a rename is tried again, the original is looked at again before
// each try (original_as_loaded), and one changed since stays.
int rename_over_original(save_batch& batch, staged_file& file);

// Looks at a staged file's original (`now`): 0 where it is still the file
// as loaded, file_holds_new_text where another program changed it to the
// new text already, as another run of this program does, and otherwise
// file_changed_while_converted or the failure of the look.
int original_as_loaded(const save_batch& batch, const staged_file& file,
                       file_state& now);

#ifdef _WIN32
// Calls `rename` until it succeeds or fails for good. A failure that
// another program's handle on the original causes, and that goes with the
// handle (ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED), is tried again
// after waits of 10, 30, 100 and 300 ms, each given to `wait`, for each
// file anew, as long as the run's `waits` last. Before each try again,
// `look_again` says whether the original is still as loaded (0): the
// program whose handle was in the way may have changed it meanwhile, and
// an answer other than 0 is returned without a try. Returns 0 or the last
// failure.
int rename_retrying(const std::function<int()>& rename,
                    const std::function<void(unsigned)>& wait,
                    const std::function<int()>& look_again,
                    rename_waits& waits);

// Whether a rename failed because another program's handle on the
// original is in the way (ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED):
// then it surely did not happen, and may be tried again.
bool is_refused_for_a_handle(int error);

// SetFileInformationByHandle for one open file.
using set_file_information =
    std::function<bool(FILE_INFO_BY_HANDLE_CLASS, void*, DWORD)>;

// Renames the file that `set` sets the information of over the file of
// the system path `path` (\??\C:\dir\a.txt): with FileRenameInfoEx and
// FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
// first, which Windows 10 1709 and later document for replacing a file
// that another program holds open with delete sharing; where the system
// has no such class or flag, with FileRenameInfo and ReplaceIfExists,
// and `posix_semantics` becomes false, so that the next rename there
// asks for the plain rename alone: one call fewer between a new file's
// mark being cleared and its rename.
int rename_to_system_path(const std::wstring& path,
                          const set_file_information& set,
                          bool& posix_semantics);

// What a rename through a handle that failed with `error` did: on a share
// the server may rename the file and the client still be told that it
// failed (ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR, ERROR_SEM_TIMEOUT).
// A refusal for another program's handle surely did nothing. Otherwise
// the file is asked, not its name, which a redirector gives from its own
// record and never as a mapped or SUBST drive has it: the original's
// name, opened again (`look`, which asks the server), must stand for the
// new file (`ours`, its identity, where it could be had) for the rename
// to be done, and for another file for it not to be; where either answer
// is missing, the outcome is unknown.
enum class rename_outcome { not_done, done, unknown };
rename_outcome outcome_of_failed_rename(
    int error, const file_identity* ours,
    const std::function<int(file_identity&)>& look);

// Gives a new file, made encrypted where its original is (`original`,
// the original's attributes), the original's EFS encryption and NTFS
// compression, which no file information class sets: the folder may
// compress or encrypt what is made in it, and an original moved in keeps
// what it had. Compression is set to the original's (`set_compressed`)
// where the new file has other; encryption is only ever given when the
// file is made. Each is kept only where the new file's attributes, read
// again (`read_attributes`), say so; otherwise the original stays, with
// file_encryption_not_kept or file_compression_not_kept.
int keep_storage_attributes(DWORD original,
                            const std::function<int(DWORD&)>& read_attributes,
                            const std::function<int(bool)>& set_compressed);

// The failure of a rename whose outcome is unknown, from what marking
// its new file read-only by its name gave (`mark_error`, 0 where it was
// marked): the mark keeps a later run's sweep of what killed runs left
// from removing it. file_rename_unknown where it was marked or its name
// is gone (the rename was done); file_rename_unknown_unmarked where the
// mark failed, as a share whose connection was lost may refuse it too,
// so that the line says so.
int outcome_of_leaving_copy(int mark_error);
#endif

// The account that owns `name`, for a message ("BUILTIN\Administrators",
// else its SID as text), on Windows, where an owner that cannot be kept
// asks for an administrator; elsewhere, or where it cannot be read, empty.
std::string owner_account_of(const char* name);

// Closes a staged file's new file, if still open, and removes its hidden
// name, if it still has one: that of a file not put in place.
void close_and_unlink(staged_file& file);

// The hidden name that a new file beside `name` can have: a leading dot
// and no ".txt" ending keep it out of the search, even if a run is cut
// short and leaves it behind.
std::string next_hidden_name(save_batch& batch, const std::string& directory);

// Whether `name` is a hidden name that a run of this program gives: its
// prefix and six letters or digits, from mkostemp or next_hidden_name.
bool is_hidden_name(std::string_view name);

#endif  // TIDY_PATHS_SAVING_H_
