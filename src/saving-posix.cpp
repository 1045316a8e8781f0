// Saving's steps on POSIX systems (saving.h; save_batch.cpp takes them in
// turn): the directory, the new file that replaces an original, in the
// same directory, unnamed until it is put in place where the file system
// can, and its rename, and the batch's bound of open files. What it takes
// of the original is attributes-posix.cpp's, the barrier and the final
// sync durability-posix.cpp's, the sweep of what killed runs left and the
// directory locks leftovers-posix.cpp's.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "attributes.h"
#include "durability.h"
#include "leftovers.h"
#include "saving.h"
#include "signals.h"
#include "text_file.h"

namespace {

// The most new files of a batch, each of which may have a hidden name at
// once: on a disk, a run over a few thousand small files then waits for
// the two barriers of one batch.
constexpr std::size_t most_batch_files = 4096;

// Opens the new file that is to replace `name`, in the same directory.
// Where the file system can, it has no name until it is put in place, so
// that a run cut short leaves nothing behind, and it is made with the
// original's permission bits, which nobody can use on a file without a
// name. Elsewhere it is a hidden file, only for its owner until it is
// filled, whose name `temporary` receives.
int open_replacement(save_batch& batch, staged_file& file, mode_t wanted_mode) {
  save_directory& directory = batch.directories[file.directory_index];
  file.temporary.clear();
  if (directory.has_unnamed_files) {
    file.file = openat(directory.descriptor, ".",
                       O_TMPFILE | O_RDWR | O_CLOEXEC, wanted_mode & 0777);
    if (file.file >= 0)
      return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    directory.has_unnamed_files = false;
  }
  // A leading dot and no ".txt" ending keep the new file out of the
  // search, even if a run is cut short and leaves it behind.
  file.temporary = directory.path + ".tidy_paths-XXXXXX";
  ending_signals_held held;
  file.file = mkostemp(file.temporary.data(), O_CLOEXEC);
  if (file.file < 0) {
    int error = errno;
    file.temporary.clear();
    return error;
  }
  flock(file.file, LOCK_SH);
  file.locked = true;
  file.hidden_slot = note_hidden_name(file.temporary);
  return 0;
}

// Whether the kernel lets this process link a descriptor by itself
// (AT_EMPTY_PATH): Linux 6.10 and later do for a file that it opened,
// before only a privileged process could. Else the link goes through
// /proc, at the cost of a longer lookup.
bool links_descriptors = true;

// Links the open file `fd` to `name`.
int link_descriptor(int fd, const char* name) {
  if (links_descriptors) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
      return 0;
    if (errno != ENOENT)
      return errno;
    links_descriptors = false;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                        : errno;
}

// Gives the unnamed new file a hidden name beside `name`, the step just
// before it takes the name itself.
int name_replacement(save_batch& batch, staged_file& file) {
  const std::string& directory = batch.directories[file.directory_index].path;
  // Without a name it needed no lock; with one it is held before it is
  // there to be seen, by the directory's lock or its own.
  if (!batch.directories[file.directory_index].held) {
    flock(as_fd(file.file), LOCK_SH);
    file.locked = true;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = next_hidden_name(batch, directory);
    int error = link_descriptor(as_fd(file.file), temporary.c_str());
    if (error == 0) {
      file.temporary = temporary;
      file.hidden_slot = note_hidden_name(file.temporary);
      return 0;
    }
    if (error != EEXIST)
      return error;
  }
  return EEXIST;
}

// The most descriptors that batches can use: new files as many as a
// batch may have, a second one each for the lock of a new file with a
// name, and room for the search, the file being loaded and the original
// whose attributes are copied.
constexpr rlim_t descriptors_for_batches = 2 * most_batch_files + 16;

// How many new files a batch may hold open, within the process's limit
// of descriptors.
std::size_t most_open_files() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 128;
  if (limit.rlim_cur >= descriptors_for_batches)
    return most_batch_files;
  return limit.rlim_cur > 18 ? (limit.rlim_cur - 16) / 2 : 1;
}

}  // namespace

int rename_over_original(save_batch& batch, staged_file& file) {
  if (file.temporary.empty()) {
    int error = name_replacement(batch, file);
    if (error != 0)
      return error;
  }
  // The new file is closed first, so that a failure the close reports
  // keeps the original. A lock of its own is its open file's, which a
  // duplicate shares: that keeps the hidden name held until the rename.
  int holder = file.locked ? dup(as_fd(file.file)) : -1;
  int closed = close(file.file);
  file.file = -1;
  int error = closed != 0 ? errno : 0;
  if (error == 0 && rename(file.temporary.c_str(), file.name.c_str()) != 0)
    error = errno;
  if (holder >= 0)
    close(holder);
  if (error != 0)
    return error;
  file.temporary.clear();
  forget_hidden_name(file.hidden_slot);
  batch.directories[file.directory_index].renamed = true;
  return 0;
}

std::string owner_account_of(const char*) {
  // Only root gives a file away, as the manual says: nothing to name.
  return {};
}

void close_and_unlink(staged_file& file) {
  if (file.file >= 0)
    close(file.file);
  file.file = -1;
  if (!file.temporary.empty())
    unlink(file.temporary.c_str());
  file.temporary.clear();
  forget_hidden_name(file.hidden_slot);
}

void allow_descriptors_for_batches() {
  // The soft limit is 1,024 on most systems, whose hard limit is far
  // higher; no program that the run starts inherits it, for it starts
  // none.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= descriptors_for_batches ||
      limit.rlim_max <= limit.rlim_cur) {
    return;
  }
  limit.rlim_cur = std::min(descriptors_for_batches, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

save_batch::save_batch()
    : most_files(most_open_files()), next_suffix(arc4random()) {
  clock_gettime(CLOCK_REALTIME_COARSE, &run_started);
}

save_batch::~save_batch() {
  for (staged_file& file : files)
    close_and_unlink(file);
  for (save_directory& directory : directories)
    close(directory.descriptor);
}

int open_save_directory(save_directory& directory) {
  const std::string& path = directory.path;
  int fd = open(path.empty() ? "." : path.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  directory.descriptor = fd;
  directory.held = hold_directory(fd);
  unsigned flags;
  directory.append_only =
      read_inode_flags(fd, flags, &directory.has_inode_flags) == 0 &&
      (flags & FS_APPEND_FL) != 0;
  directory.flags = flags;
  struct statfs info;
  unsigned long type =
      fstatfs(fd, &info) == 0 ? static_cast<unsigned long>(info.f_type) : 0;
  directory.has_project_ids = has_project_ids(type);
  struct stat self;
  unsigned long device =
      fstat(fd, &self) == 0 ? static_cast<unsigned long>(self.st_dev) : 0;
  directory.barrier = barrier_for(type, file_system_options(type, device),
                                  syncfs_reports_errors_here());
  directory.caches_attributes = caches_attributes(type);
  return 0;
}

int refusal_of_replacing(const loaded_file& loaded,
                         const save_directory& directory, staged_file& file) {
  return refusal_by_flags(loaded.file, directory, file);
}

int create_replacement(save_batch& batch, const loaded_file& loaded,
                       staged_file& file) {
  int error = open_replacement(batch, file, loaded.seen.mode);
  if (error == 0) {
    error = carry_inode_flags(loaded.file, file,
                              batch.directories[file.directory_index]);
  }
  return error;
}

int write_some(native_file file, const char* data, std::size_t size,
               std::size_t& written) {
  return count_of_transfer([&] { return write(as_fd(file), data, size); },
                           written);
}

int write_file_text(native_file file, const std::string& text) {
  // Text mode here is the bytes themselves.
  return write_all(file, text.data(), text.size());
}

int keep_attributes(const loaded_file& loaded, staged_file& file) {
  return copy_attributes(loaded.file, file.file, loaded.seen);
}
