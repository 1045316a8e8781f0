// Loading a file into a text buffer and saving a buffer back over it.
#ifndef TIDY_PATHS_TEXT_FILE_H_
#define TIDY_PATHS_TEXT_FILE_H_

#include <string>

// Failures are reported as an errno value, or as one of these for the
// cases that have none of their own.
enum : int {
  file_not_regular = -1,
  file_changed_while_read = -2,
};

// The reason for a failure code, for a message.
const char* file_error_text(int error);

enum class entry_kind { regular_file, symbolic_link, other, missing };

// What a directory entry is, without following a symbolic link. For
// `missing` (the entry could not be examined), `error` holds why.
entry_kind examine_entry(const char* name, int& error);

// Reads the whole file into `text`, giving every line, the last one
// included, a final line feed. Only a regular file is read, never through
// a symbolic link, and a file that changes size while it is read is
// refused. Returns 0, or the failure code, in which case `text` must not
// be saved over the file.
int load_text_file(const char* name, std::string& text);

// Replaces the file with `text` in one step: the text goes into a new
// hidden file beside it, which is made durable and renamed over the
// original. The original's permission bits, and its owner and group where
// allowed, carry over. Returns 0, or the failure code, in which case the
// original is exactly as it was and no new file is left behind.
int save_text_file(const char* name, const std::string& text);

#endif  // TIDY_PATHS_TEXT_FILE_H_
