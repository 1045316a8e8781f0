// Loading a file into a text buffer and saving a buffer back over it: what
// differs between the platforms, behind one interface. Loading is in
// text_file-posix.cpp and text_file-win32.cpp; saving in saving-posix.cpp
// and saving-win32.cpp, with attributes-posix.cpp, durability-posix.cpp
// and leftovers-posix.cpp on POSIX systems; what both share in
// text_file.cpp.
//
// File names are bytes as the directory search gives them: on Windows
// UTF-8, turned into the system's wide names here.
#ifndef TIDY_PATHS_TEXT_FILE_H_
#define TIDY_PATHS_TEXT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Failures are reported as the system's error code (errno, or on Windows
// GetLastError), or as one of these for the cases that have none.
enum : int {
  file_not_regular = -1,
  file_changed_while_read = -2,
  file_changed_while_converted = -3,
  file_owner_not_kept = -4,
  file_group_not_kept = -5,
  file_name_cut = -6,
  file_access_not_kept = -7,
  file_immutable = -9,
  file_append_only = -10,
  file_directory_append_only = -11,
  file_flags_not_kept = -12,
  // What the directory search leaves out, unasked: a file that the runner
  // owns and has taken the right to write from (chmod u-w; on Windows the
  // read-only attribute), and one that is not the runner's to write.
  file_read_only = -13,
  file_not_writable = -14,
  // A rename that a share's server may have done all the same, of which
  // neither answer could be had: its new file is left, visible.
  file_rename_unknown = -15,
  file_label_not_kept = -16,
  // No failure: the original holds the new text already, and its new
  // file goes.
  file_holds_new_text = -17,
  // The same as file_rename_unknown, where the new file left could not
  // be made read-only, which keeps later runs from removing it.
  file_rename_unknown_unmarked = -18,
  // On Windows: the original's EFS encryption or NTFS compression could
  // not be given to the new file.
  file_encryption_not_kept = -19,
  file_compression_not_kept = -20,
  // The name is a symbolic link, which is never followed.
  file_is_symbolic_link = -21,
};

// The system's code for memory that could not be had: ENOMEM, or on
// Windows ERROR_NOT_ENOUGH_MEMORY.
extern const int file_out_of_memory;

// The reason for a failure code, in words, for a message.
std::string file_error_text(int error);

// The same for the file `name`: where its owner could not be kept, on
// Windows, who its owner is and what to do; where its rename is unknown,
// the name of the new file left beside it, `copy`.
std::string file_error_text(int error, const char* name,
                            const std::string& copy = {});

// The system's words for one of its error codes.
std::string system_error_text(int error);

// Whether the system's error code says that the volume, or the runner's
// share of it, is full.
bool is_out_of_space(int error);

// A descriptor, or on Windows a HANDLE.
using native_file = std::intptr_t;
constexpr native_file no_file = -1;

// Which file a look saw, whatever name it has: device and inode, or
// volume serial number and file index.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
};

// Whether two looks saw the same file.
bool is_same_file(const file_identity& a, const file_identity& b);

// A moment as the file system keeps it: whole seconds and the part of a
// second in the platform's unit (nanoseconds; on Windows 100 ns ticks),
// kept apart so that no year, however far, overflows.
struct time_stamp {
  std::int64_t seconds = 0;
  std::uint32_t fraction = 0;
  bool operator==(const time_stamp&) const = default;
};

// What a look at a file saw: which file, its size, its number of names,
// and the times its content and its metadata (content, names, attributes,
// anything) last changed; and what saving carries over, as each platform
// has it.
struct file_state {
  file_identity identity;
  std::uint64_t size = 0;
  std::uint32_t links = 1;
  time_stamp modified;
  time_stamp changed;
#ifdef _WIN32
  std::uint32_t attributes = 0;
#else
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
#endif
};

// Whether a later look at a file (`now`) sees it as it was loaded
// (`seen`): the same file, of the same size, with the same times of
// change. Another program's write changes the content time, and one that
// sets that time back changes the other, which nobody can set.
bool is_as_loaded(const file_state& seen, const file_state& now);

// Starts the game library, of which only the directory search is used,
// and sets that search up to hand over names as the functions here take
// them: on Windows, names in every script, as UTF-8; on POSIX systems,
// every name as the bytes the directory holds (lossless_utf8.h).
void start_directory_search();

// Shuts the game library down once the run is done with it, before the
// program ends, with the ending signals waiting meanwhile (POSIX).
void finish_directory_search();

// A name as the directory search found it, as the functions here take it:
// on Windows proper UTF-8 (search_names.h), elsewhere the same bytes.
std::string name_from_search(const char* found);

enum class entry_kind { regular_file, symbolic_link, other, missing };

// What a directory entry is, without following a symbolic link (or on
// Windows a reparse point) and without opening what is not a disk file;
// `identity` receives which file it is. For `missing` (the entry could not
// be examined), `error` holds why.
entry_kind examine_entry(const char* name, file_identity& identity, int& error);

// Whether an entry that the directory search found, and saw `size` bytes
// in, may be opened for loading without being examined first. On POSIX
// systems the search looked at what the name leads to: a size that is not
// 0 is a regular file's (a device, a FIFO or a socket has none, and a
// directory is never handed over), and the open, which follows no link,
// refuses a link that leads to one (file_is_symbolic_link). On Windows
// every entry is examined.
bool may_open_unexamined(std::uint64_t size);

// Which file standard output (1) or standard error (2) writes to; false
// when it is no file.
bool identity_of_stream(int stream, file_identity& identity);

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
#else
  // Where the handler of the ending signals finds the hidden name, or -1.
  int hidden_slot = -1;
  // The inode flags it takes from its original, and whether its own were
  // read for that rather than known from its directory.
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

#endif  // TIDY_PATHS_TEXT_FILE_H_
