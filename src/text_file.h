// Loading a file into a text buffer and saving a buffer back over it.
#ifndef TIDY_PATHS_TEXT_FILE_H_
#define TIDY_PATHS_TEXT_FILE_H_

#include <sys/stat.h>

#include <string>

// Failures are reported as an errno value, or as one of these for the
// cases that have none of their own.
enum : int {
  file_not_regular = -1,
  file_changed_while_read = -2,
  file_changed_while_converted = -3,
};

// The reason for a failure code, for a message.
const char* file_error_text(int error);

enum class entry_kind { regular_file, symbolic_link, other, missing };

// What a directory entry is, without following a symbolic link; `info`
// receives what lstat says of it. For `missing` (the entry could not be
// examined), `error` holds why.
entry_kind examine_entry(const char* name, struct stat& info, int& error);

// Whether two looks at a file saw the same file in the same state: the
// same device and inode, size, and times of the last change of content
// and of the inode.
bool same_file_state(const struct stat& a, const struct stat& b);

// Reads the whole file into `text`, giving every line, the last one
// included, a final line feed, and keeps in `seen` what the file was when
// read. Only a regular file is read, never through a symbolic link, and a
// file that changes size while it is read is refused. Returns 0, or the
// failure code, in which case `text` must not be saved over the file.
int load_text_file(const char* name, std::string& text, struct stat& seen);

// Whether `text`, as loading left it from a file that was as `seen`
// describes, is exactly the bytes that file held: loading adds nothing
// but a missing final line feed.
bool holds_loaded_bytes(const std::string& text, const struct stat& seen);

// Replaces the file with `text` in one step: the text goes into a new
// hidden file beside it, which takes the original's owner and group where
// allowed, its access ACL and permission bits and its extended
// attributes, is made durable and renamed over the original. Just before
// the rename the name must still stand for the file as `seen` when it was
// loaded; if another program changed it meanwhile, its change is kept
// (file_changed_while_converted), unless it already holds `text`. Returns
// 0, or the failure code, in which case the original is exactly as it was
// and no new file is left behind.
int save_text_file(const char* name, const std::string& text,
                   const struct stat& seen);

#endif  // TIDY_PATHS_TEXT_FILE_H_
