// Saving a text over its file: the batch of new files that wait for one
// durability barrier, and its two steps.
#ifndef TIDY_PATHS_SAVE_BATCH_H_
#define TIDY_PATHS_SAVE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_identity.h"
#include "loading.h"

// A file whose new content is written and waits to be put in place.
struct staged_file {
  std::string name;
  file_state seen;             // the original, as loaded
  native_file file = no_file;  // the new file
  std::string temporary;       // its hidden name, while it has one
  // Its name where it is left, visible, beside an original that it may or
  // may not have replaced (file_rename_unknown).
  std::string left_as;
  std::size_t directory_index = 0;  // in save_batch::directories
#ifdef _WIN32
  // The original's attributes, which the new file takes with its name;
  // until then it is hidden.
  std::uint32_t attributes = 0;
  // The rights its handle was opened with: without WRITE_DAC, its access
  // list can only be compared with the original's.
  std::uint32_t access = 0;
#else
  // Where the handler of the ending signals finds the hidden name, or -1.
  int hidden_slot = -1;
  // The inode flags it takes from its original (noted by the refusal
  // before it is made), and whether its own were read for that rather
  // than known from its directory.
  unsigned carried_flags = 0;
  bool flags_checked = false;
  // Its hidden name is held by a lock of its own, not its directory's.
  bool locked = false;
#endif
};

#ifndef _WIN32
// The ways that a batch's new files are made durable, by what the file
// system guarantees (durability-posix.cpp says which takes which, and why):
// each file's own sync; one sync of the whole file system; or each file
// written out by itself and then one commit of the file system's journal,
// which takes along every change made before the one it was asked for,
// asked for with the directory's sync (ext4) or with that of a new file
// made for it (xfs).
enum class batch_barrier { each_file, whole_file_system, journal, log };
#endif

// A directory that new files are made in, and what saving has learned of
// it, once a run: how its file system makes files durable, and what a new
// file there gets without being asked.
struct save_directory {
  std::string path;  // as the names have it: "" or ending in a slash
  // Its file system may answer a look at a name from a cache of what it
  // saw before, as network file systems do, so that another machine's
  // change would not be seen: looks there ask the server.
  bool caches_attributes = false;
#ifndef _WIN32
  native_file descriptor = no_file;
  // How its file system makes a batch's new files durable (durability.h).
  batch_barrier barrier = batch_barrier::each_file;
  // New files can be made there without a name (until one could not).
  bool has_unnamed_files = true;
  // Its entries can be added to, never removed or replaced (chattr +a).
  bool append_only = false;
  // Names were taken there since it was last made durable.
  bool renamed = false;
  // The run holds a shared lock on it, which keeps another run's sweep
  // away from the hidden files that it makes there.
  bool held = false;
  // Its file system has inode flags; it keeps project IDs, as far as
  // known. Its own inode flags, as last read, and those a new file made
  // there gets without being asked, once known.
  bool has_inode_flags = true;
  bool has_project_ids = true;
  unsigned flags = 0;
  bool new_flags_known = false;
  unsigned new_flags = 0;
#else
  // Its file system renames with POSIX semantics (until it refused to).
  bool posix_renames = true;
  // What killed runs left there was removed, as the first new file was
  // made there.
  bool swept = false;
#endif
};

#ifdef _WIN32
// What renames refused for another program's handle may still wait for,
// in all, in milliseconds: each file has its own waits, and the run this
// much of them, so that files that stay refused cannot hold it for long,
// and one long refusal takes no waits from the files after it.
struct rename_waits {
  unsigned left = 30000;
};
#endif

// Saved files that wait together for one durability barrier. The texts
// are not kept: only the new files, bounded well below the process's
// limit of open files, and a bound on the bytes written. The directories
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
#ifdef _WIN32
  rename_waits waits;
#endif
};

// Raises the soft limit of descriptors towards the hard one, far enough
// for the new files that a batch holds open, once, at the run's start
// (POSIX; Windows has no such limit).
#ifdef _WIN32
inline void allow_descriptors_for_batches() {}
#else
void allow_descriptors_for_batches();
#endif

// Whether the batch is to be completed before another file joins it.
bool batch_is_full(const save_batch& batch);

// Saves `text` over the file in two steps, of which this is the first: the
// text goes into a new file in the same directory (on Windows with each
// line feed written as a carriage return and a line feed), which takes
// what the original carries besides its bytes, where allowed, and joins
// `batch`. Returns 0, or the failure code, in which case the original is
// exactly as it was and no new file is left behind.
int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch);

struct save_failure {
  std::string name;
  int error;
  std::string copy;  // the new file left beside it, if one was
};

// The second step, for all files of the batch: their new files are made
// durable, then each, in the order they were saved, is renamed over its
// original if that is still as it was loaded; if another program changed
// it, its change is kept (file_changed_while_converted), unless it already
// holds the new text. Returns the files that were not rewritten, each
// left exactly as it was, and empties the batch.
std::vector<save_failure> complete_saves(save_batch& batch);

// After the last batch: makes the renames durable, with one sync for each
// directory that names were taken in. Returns the directories whose sync
// failed; their files are converted and whole, but a crash could still
// bring back their old content.
std::vector<save_failure> finish_saves(save_batch& batch);

#endif  // TIDY_PATHS_SAVE_BATCH_H_
