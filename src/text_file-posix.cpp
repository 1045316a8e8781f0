// Loading on POSIX systems, and what the run needs to know of files:
// which file a name or a stream is, and in what state. Saving is in
// saving-posix.cpp.
#include <allegro.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "lossless_utf8.h"
#include "saving.h"
#include "signals.h"
#include "text_file.h"

namespace {

time_stamp time_of(const struct timespec& time) {
  return {static_cast<std::int64_t>(time.tv_sec),
          static_cast<std::uint32_t>(time.tv_nsec)};
}

file_identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino)};
}

time_stamp time_of(const struct statx_timestamp& time) {
  return {static_cast<std::int64_t>(time.tv_sec), time.tv_nsec};
}

file_state state_of(const struct statx& info) {
  file_state state;
  state.identity = {makedev(info.stx_dev_major, info.stx_dev_minor),
                    info.stx_ino};
  state.size = info.stx_size;
  state.links = info.stx_nlink;
  state.modified = time_of(info.stx_mtime);
  state.changed = time_of(info.stx_ctime);
  state.mode = info.stx_mode;
  state.owner = info.stx_uid;
  state.group = info.stx_gid;
  return state;
}

file_state state_of(const struct stat& info) {
  file_state state;
  state.identity = identity_of(info);
  state.size = static_cast<std::uint64_t>(info.st_size);
  state.links = static_cast<std::uint32_t>(info.st_nlink);
  state.modified = time_of(info.st_mtim);
  state.changed = time_of(info.st_ctim);
  state.mode = info.st_mode;
  state.owner = info.st_uid;
  state.group = info.st_gid;
  return state;
}

// Where a rename is not one step, as on ntfs-3g, which removes the name
// that a file is renamed over before it links the file there, a name that
// another run is replacing is gone for a moment: a name that is not found
// is looked for again, once that rename is through.
template <typename Call>
int retried_while_missing(Call call) {
  int result = call();
  for (int tries = 0; result < 0 && errno == ENOENT && tries < 1000; ++tries) {
    std::this_thread::yield();
    result = call();
  }
  return result;
}

}  // namespace

int open_regular_file(const char* name, native_file& file, file_state& state) {
  // O_NONBLOCK keeps a FIFO that slipped in after the search from blocking
  // the open; it changes nothing for a regular file.
  int fd = retried_while_missing([name] {
    return open(name,
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0)
    return errno == ELOOP ? file_is_symbolic_link : errno;
  int error = 0;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = file_not_regular;
  } else {
    state = state_of(info);
  }
  if (error != 0) {
    close(fd);
    return error;
  }
  file = fd;
  return 0;
}

int look_at_name(const char* name, bool fresh, file_state& state) {
  // NFS answers lstat from its attribute cache for up to a minute.
  int sync = fresh ? AT_STATX_FORCE_SYNC : AT_STATX_SYNC_AS_STAT;
  struct statx info;
  if (retried_while_missing([name, sync, &info] {
        return statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW | sync,
                     STATX_BASIC_STATS, &info);
      }) != 0) {
    return errno;
  }
  state = state_of(info);
  return 0;
}

void close_file(native_file file) {
  if (file >= 0)
    close(as_fd(file));
}

int read_some(native_file file, char* data, std::size_t size,
              std::size_t& got) {
  return count_of_transfer([&] { return read(as_fd(file), data, size); }, got);
}

int read_some_at(native_file file, std::uint64_t offset, char* data,
                 std::size_t size, std::size_t& got) {
  return count_of_transfer(
      [&] {
        return pread(as_fd(file), data, size, static_cast<off_t>(offset));
      },
      got);
}

bool settle_line_ends(std::string&) {
  // Text mode here is the bytes themselves.
  return true;
}

void start_game_library() {
  // Names reach the program as the bytes the directory holds
  // (lossless_utf8.h): the format is the library's before it starts.
  use_lossless_utf8();
  // With a display, the library installs handlers of its own for the
  // ending signals while it starts, before what they need is there, and
  // those handlers crash or hang the run wherever its display is held or
  // an allocation is under way: it gives up with abort() where it finds
  // its display held (by its X thread's pass over the events, every few
  // milliseconds, or by its own start or shutdown), and where the signal
  // came in the middle of an allocation its shutdown allocates again and
  // waits for ever on the allocator's lock. The signals wait while it
  // starts; the run's handler takes their place before a pending one
  // comes in, and says what the library's says. A process that ends needs
  // no shutdown (the X server lets go of a client that is gone).
  // Without a display the start-up fails; the search works all the same.
  hold_ending_signals(true);
  allegro_init();
  take_back_ending_signals(true);
  hold_ending_signals(false);
}

void finish_game_library() {
  // The library's shutdown holds its display and allocates; the signals
  // wait, and a pending one ends the run once it is done.
  hold_ending_signals(true);
  allegro_exit();
  take_back_ending_signals(false);
  hold_ending_signals(false);
}

const int file_out_of_memory = ENOMEM;
const int file_too_large = EFBIG;

std::string name_from_search(const char* found) {
  return found;
}

std::string system_error_text(int error) {
  return std::strerror(error);
}

bool is_out_of_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

entry_kind examine_entry(const char* name, file_identity& identity,
                         int& error) {
  struct stat info;
  if (retried_while_missing([name, &info] { return lstat(name, &info); }) !=
      0) {
    error = errno;
    return entry_kind::missing;
  }
  error = 0;
  identity = identity_of(info);
  if (S_ISLNK(info.st_mode))
    return entry_kind::symbolic_link;
  if (!S_ISREG(info.st_mode))
    return entry_kind::other;
  return entry_kind::regular_file;
}

bool may_open_unexamined(std::uint64_t size) {
  return size != 0;
}

bool identity_of_stream(int stream, file_identity& identity) {
  struct stat info;
  if (fstat(stream, &info) != 0)
    return false;
  identity = identity_of(info);
  return true;
}
