// Loading a file into a text buffer, as text mode reads it.
#ifndef TIDY_PATHS_LOADING_H_
#define TIDY_PATHS_LOADING_H_

#include <string>

#include "file_identity.h"

// What loading saw of a file: its state when it was read, and the open
// file it was read through, from which saving copies what the file
// carries besides its bytes. The file is closed with it.
struct loaded_file {
  loaded_file() = default;
  loaded_file(const loaded_file&) = delete;
  loaded_file& operator=(const loaded_file&) = delete;
  ~loaded_file();

  file_state seen;
  native_file file = no_file;
  // Whether the text as loaded, written back, is the bytes read: loading
  // added no final line feed, and on Windows, where a line feed is written
  // as a carriage return and a line feed, none stood alone.
  bool writes_back_as_read = false;
};

// Reads the whole file into `text`, giving every line, the last one
// included, a final line feed, and keeps in `loaded` what the file was
// when read. On Windows each carriage return and line feed pair becomes
// one line feed, as text mode reads it; every other byte is kept, a
// Ctrl-Z too. Only a regular file is read, never through a symbolic link,
// and a file that changes size while it is read is refused. Returns 0, or
// the failure code, in which case `text` must not be saved over the file.
int load_text_file(const char* name, std::string& text, loaded_file& loaded);

// The same in two steps: the file is opened, and `loaded` says what it
// is, then it is read.
int open_text_file(const char* name, loaded_file& loaded);
int read_text_file(std::string& text, loaded_file& loaded);

// Whether `text`, which loading left as it was, would be written back as
// exactly the bytes that the file holds.
bool holds_loaded_bytes(const std::string& text, const loaded_file& loaded);

#endif  // TIDY_PATHS_LOADING_H_
