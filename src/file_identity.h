// Which file a name, a look or a stream stands for, and in what state:
// identities, times and the state that saving compares, and the look at
// a directory entry before it is opened.
#ifndef TIDY_PATHS_FILE_IDENTITY_H_
#define TIDY_PATHS_FILE_IDENTITY_H_

#include <cstdint>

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

#endif  // TIDY_PATHS_FILE_IDENTITY_H_
