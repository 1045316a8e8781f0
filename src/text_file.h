// Loading a file into a text buffer and saving a buffer back over it.
#ifndef TIDY_PATHS_TEXT_FILE_H_
#define TIDY_PATHS_TEXT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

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

// Whether two looks saw the same file: the same device and inode.
bool is_same_file(const struct stat& a, const struct stat& b);

// What loading saw of a file: its state when it was read, and the
// descriptor it was read through, from which saving copies what the file
// carries besides its bytes. The descriptor is closed with it.
struct loaded_file {
  loaded_file() = default;
  loaded_file(const loaded_file&) = delete;
  loaded_file& operator=(const loaded_file&) = delete;
  ~loaded_file();

  struct stat seen = {};
  int fd = -1;
};

// Reads the whole file into `text`, giving every line, the last one
// included, a final line feed, and keeps in `loaded` what the file was
// when read. Only a regular file is read, never through a symbolic link,
// and a file that changes size while it is read is refused. Returns 0, or
// the failure code, in which case `text` must not be saved over the file.
int load_text_file(const char* name, std::string& text, loaded_file& loaded);

// Whether `text`, as loading left it, is exactly the bytes that the file
// held: loading adds nothing but a missing final line feed.
bool holds_loaded_bytes(const std::string& text, const loaded_file& loaded);

// A file whose new content is written and waits to be put in place.
struct staged_file {
  std::string name;
  struct stat seen = {};      // the original, as loaded
  int fd = -1;                // the new file
  std::string temporary;      // its hidden name, while it has one
  std::size_t directory = 0;  // in save_batch::directories
};

// A directory that new files are made in, and what saving has learned of
// it, once a run: how its file system makes files durable, and what a new
// file there gets without being asked.
struct save_directory {
  std::string path;  // as the names have it: "" or ending in a slash
  int fd = -1;
  // A sync of the whole file system reaches the storage there, so that
  // one serves a whole batch; elsewhere, as on FUSE, each file needs its
  // own.
  bool syncs_whole = false;
  // New files can be made there without a name (until one could not).
  bool has_unnamed_files = true;
  // Names were taken there since it was last made durable.
  bool renamed = false;
  // Owner and group of a new file there, and whether it carries no
  // extended attribute (such as an ACL from a default ACL) of its own.
  bool probed = false;
  uid_t new_owner = 0;
  gid_t new_group = 0;
  bool new_files_bare = false;
};

// Saved files that wait together for one durability barrier. The texts
// are not kept: only the new files' descriptors, bounded well below the
// process's limit, and a bound on the bytes written. The directories
// outlive the batches, until the batch itself is gone.
struct save_batch {
  save_batch();
  save_batch(const save_batch&) = delete;
  save_batch& operator=(const save_batch&) = delete;
  ~save_batch();
  std::vector<staged_file> files;
  std::vector<save_directory> directories;
  std::size_t bytes = 0;
  std::size_t most_files;
  std::size_t most_bytes = std::size_t{64} << 20;
  // The hidden names of new files count up from a random start, drawn
  // once.
  unsigned next_suffix;
  mode_t creation_mask;  // the process's umask
};

// Whether the batch is to be completed before another file joins it.
bool batch_is_full(const save_batch& batch);

// Saves `text` over the file in two steps, of which this is the first: the
// text goes into a new file in the same directory, which takes the
// original's owner and group where allowed, its access ACL and permission
// bits and its extended attributes, and joins `batch`. If the file is no
// longer as it was loaded, another program changed it: its
// change is kept (file_changed_while_converted), unless it already holds
// `text`. Returns 0, or the failure code, in which case the original is
// exactly as it was and no new file is left behind.
int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch);

struct save_failure {
  std::string name;
  int error;
};

// The second step, for all files of the batch: their new files are made
// durable, then each, in the order they were saved, is renamed over its
// original if that is still as it was loaded. Returns the files that were
// not rewritten, each left exactly as it was, and empties the batch.
std::vector<save_failure> complete_saves(save_batch& batch);

// After the last batch: makes the renames durable, with one sync for each
// directory that names were taken in. Returns the directories whose sync
// failed; their files are converted and whole, but a crash could still
// bring back their old content.
std::vector<save_failure> finish_saves(save_batch& batch);

#endif  // TIDY_PATHS_TEXT_FILE_H_
