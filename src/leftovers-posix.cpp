#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "saving.h"

struct timespec run_started = {};

namespace {

// Whether a file last changed after the run began. The time of a file's
// change moves with its writes, attributes and names, and nobody can set
// it back.
bool is_younger_than_the_run(const struct stat& info) {
  return info.st_ctim.tv_sec > run_started.tv_sec ||
         (info.st_ctim.tv_sec == run_started.tv_sec &&
          info.st_ctim.tv_nsec >= run_started.tv_nsec);
}

// A hidden file that no run holds is what a killed run left behind, a
// copy that never took its original's place, and goes. A run holds its
// hidden files with a shared lock on the directory, for as long as it
// saves there, and where it cannot, or where new files have their names
// from the start, with a shared lock on each. Where new files are made
// with their names, a run's new file is there a moment before its lock: a
// hidden file that changed since this run began is spared even if nobody
// holds it, since its run may not have locked it yet; one older than this
// run has had all of this run's start to be locked.
void remove_hidden_files_of_killed_runs(int directory) {
  int listing = dup(directory);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0)
      close(listing);
    return;
  }
  rewinddir(entries);
  while (const struct dirent* entry = readdir(entries)) {
    if (!is_hidden_name(entry->d_name))
      continue;
    int fd = openat(directory, entry->d_name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat held;
    struct stat named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
        S_ISREG(held.st_mode) && !is_younger_than_the_run(held) &&
        fstatat(directory, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      unlinkat(directory, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(entries);
}

}  // namespace

bool hold_directory(int directory) {
  if (flock(directory, LOCK_EX | LOCK_NB) == 0)
    remove_hidden_files_of_killed_runs(directory);
  for (int tries = 0; tries < 100; ++tries) {
    if (flock(directory, LOCK_SH | LOCK_NB) == 0)
      return true;
    if (errno != EWOULDBLOCK)
      return false;
    const struct timespec pause = {0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}
