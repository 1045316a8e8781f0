#include "durability.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "attributes.h"
#include "saving.h"

namespace {

// The file systems on which a sync of the whole file system writes back
// every file and reaches the storage. Elsewhere, as on FUSE, whose daemons
// are asked to sync only for a file or a directory, and on network file
// systems, only each file's own sync is known to.
bool syncs_whole_file_system(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:  // which has no storage to reach
      return true;
    default:
      return false;
  }
}

// How a directory is named in a report.
std::string directory_label(const save_directory& directory) {
  if (directory.path.empty())
    return ".";
  if (directory.path.size() == 1)
    return directory.path;
  return directory.path.substr(0, directory.path.size() - 1);
}

}  // namespace

bool syncfs_reports_errors_here() {
  static const bool reports = [] {
    struct utsname system;
    return uname(&system) == 0 && syncfs_reports_write_errors(system.release);
  }();
  return reports;
}

bool caches_attributes(unsigned long type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool syncfs_reports_write_errors(const char* release) {
  // syncfs(2): "since Linux 5.8, syncfs() will also report an error if
  // one or more inodes failed to be written back".
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(release, "%u.%u", &major, &minor) != 2)
    return false;
  return major > 5 || (major == 5 && minor >= 8);
}

batch_barrier barrier_for(unsigned long type, std::string_view options,
                          bool syncfs_reports_errors) {
  // Where syncfs would not say that a file failed to reach the storage,
  // each file is synced by itself, as on FUSE.
  if (!syncfs_reports_errors || !syncs_whole_file_system(type))
    return batch_barrier::each_file;
  std::set<std::string_view> given;
  for (std::size_t at = 0; at < options.size();) {
    std::size_t end = options.find_first_of(",\n", at);
    if (end == std::string_view::npos)
      end = options.size();
    given.insert(options.substr(at, end - at));
    at = end + 1;
  }
  // ext4 names its data mode only where it has a journal; its barriers
  // (cache flushes), which it shows either way, may be turned off.
  if (type == EXT4_SUPER_MAGIC && given.count("data=ordered") != 0 &&
      given.count("barrier") != 0 && given.count("nobarrier") == 0) {
    return batch_barrier::journal;
  }
  // xfs has always flushed the cache since 4.19, which took away its
  // nobarrier; its options are those of the mount table, never empty.
  if (type == XFS_SUPER_MAGIC && !options.empty() &&
      given.count("nobarrier") == 0) {
    return batch_barrier::log;
  }
  return batch_barrier::whole_file_system;
}

std::string file_system_options(unsigned long type, unsigned long device) {
  char name[64];
  std::snprintf(name, sizeof name, "%u:%u", major(device), minor(device));
  if (type == EXT4_SUPER_MAGIC) {
    // The kernel names the file system for its block device, as the
    // device's entry in sysfs is named.
    char link[4096];
    std::string entry = std::string("/sys/dev/block/") + name;
    ssize_t size = readlink(entry.c_str(), link, sizeof link - 1);
    if (size <= 0)
      return {};
    std::string_view target(link, static_cast<std::size_t>(size));
    target.remove_prefix(target.rfind('/') + 1);
    std::ifstream options("/proc/fs/ext4/" + std::string(target) + "/options");
    std::ostringstream text;
    text << options.rdbuf();
    return options ? text.str() : std::string();
  }
  if (type == XFS_SUPER_MAGIC) {
    // "36 35 7:0 / /mnt rw,relatime shared:1 - xfs /dev/loop0 rw,attr2":
    // the device is the third field, the file system's own options the
    // last.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, numbers;
      fields >> id >> parent >> numbers;
      std::size_t dash = line.find(" - ");
      if (numbers != name || dash == std::string::npos)
        continue;
      std::istringstream rest(line.substr(dash + 3));
      std::string kind, source, options;
      rest >> kind >> source >> options;
      if (kind == "xfs")
        return options;
    }
  }
  return {};
}

namespace {

// What sync_file_range is asked for to write a file out whole and wait
// until the disk has it: the writes under way are waited for, since
// they may have started before the last change, then every dirty page is
// written and waited for.
constexpr unsigned write_out_and_wait = SYNC_FILE_RANGE_WAIT_BEFORE |
                                        SYNC_FILE_RANGE_WRITE |
                                        SYNC_FILE_RANGE_WAIT_AFTER;

// Whether a failure of sync_file_range says that it did nothing at all:
// no such call here, or none for this file.
bool wrote_out_nothing(int error) {
  return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
         error == ESPIPE;
}

// Asks the file system of `directory` to commit its journal up to now,
// with a cache flush, and waits for it. On ext4 the sync of a directory
// commits the running transaction whole. xfs forces its log only as far
// as the last change of the file synced: a new file made for that, with
// no name, is the latest change there is; where none can be made (no
// room for an inode, say), the whole file system is synced instead.
int commit_journal(const save_directory& directory) {
  int fd = as_fd(directory.descriptor);
  if (directory.barrier == batch_barrier::journal)
    return fsync(fd) == 0 ? 0 : errno;
  int marker = openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (marker < 0)
    return syncfs(fd) == 0 ? 0 : errno;
  int error = fsync(marker) == 0 ? 0 : errno;
  close(marker);
  return error;
}

// Makes the new files of the batch in the directory `index` durable
// where that takes one step for all of them, and says whether it did.
// On ext4 in ordered mode and on xfs each new file is written out and
// waited for by itself, which writes nothing of any other file, and the
// journal is then committed once: every file's blocks and size are in
// that commit or an earlier one. A file whose writing out fails is
// kept, with its failure; where one cannot be written out by itself,
// the whole file system is synced, as on btrfs.
bool make_durable_together(const save_batch& batch, std::size_t index,
                           std::vector<int>& errors) {
  const save_directory& directory = batch.directories[index];
  if (directory.barrier == batch_barrier::each_file)
    return false;
  bool whole = directory.barrier == batch_barrier::whole_file_system;
  // The writing out of every file is started first, so that the disk
  // has them all at once, then each is written out whole and waited for.
  for (unsigned flags : {unsigned{SYNC_FILE_RANGE_WRITE}, write_out_and_wait}) {
    for (std::size_t i = 0; i < batch.files.size() && !whole; ++i) {
      const staged_file& file = batch.files[i];
      if (file.directory_index != index || errors[i] != 0 ||
          sync_file_range(as_fd(file.file), 0, 0, flags) == 0) {
        continue;
      }
      if (wrote_out_nothing(errno))
        whole = true;
      else
        errors[i] = errno;
    }
  }
  if (whole)
    return syncfs(as_fd(directory.descriptor)) == 0;
  return commit_journal(directory) == 0;
}

}  // namespace

// One barrier for the whole batch: every new file is made durable before
// any takes its name, where the file system allows with one wait for the
// disk (make_durable_together), at a fraction of the cost of one sync a
// file, whose waits would come one after the other. A sync of the whole
// file system, where it is the barrier, writes back what other programs
// have written there too. A failed barrier does not say whose file
// failed: then each file's own sync tells which, since it reports the
// failures of that file since it was opened, and makes durable those
// that did not. Elsewhere each file gets its own sync, all after the
// batch's writes.
std::vector<int> make_batch_durable(save_batch& batch) {
  std::vector<int> errors(batch.files.size(), 0);
  std::vector<bool> used(batch.directories.size(), false);
  for (const staged_file& file : batch.files)
    used[file.directory_index] = true;
  std::vector<bool> durable(batch.directories.size(), false);
  for (std::size_t i = 0; i < batch.directories.size(); ++i) {
    if (!used[i])
      continue;
    check_inode_flags(batch, i, batch.directories[i], errors);
    durable[i] = make_durable_together(batch, i, errors);
  }
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const staged_file& file = batch.files[i];
    if (errors[i] == 0 && !durable[file.directory_index] &&
        fsync(file.file) != 0)
      errors[i] = errno;
  }
  return errors;
}

std::vector<save_failure> finish_saves(save_batch& batch) {
  std::vector<save_failure> failures;
  for (save_directory& directory : batch.directories) {
    // No hidden file is made there any more: another run may sweep it.
    if (directory.held)
      flock(directory.descriptor, LOCK_UN);
    directory.held = false;
    if (!directory.renamed)
      continue;
    directory.renamed = false;
    // The renames go with the barrier's commit, or with a sync of the
    // file system where that is the barrier; elsewhere the directory's
    // own sync takes them.
    int error = 0;
    switch (directory.barrier) {
      case batch_barrier::journal:
      case batch_barrier::log:
        error = commit_journal(directory);
        break;
      case batch_barrier::whole_file_system:
        error = syncfs(directory.descriptor) == 0 ? 0 : errno;
        break;
      case batch_barrier::each_file:
        error = fsync(directory.descriptor) == 0 ? 0 : errno;
        // A file system that has no sync for a directory (vboxsf, 9p
        // without 9P2000.L) says EINVAL: there is nothing more to make
        // durable.
        if (error == EINVAL)
          error = 0;
        break;
    }
    if (error != 0)
      failures.push_back({directory_label(directory), error, {}});
  }
  return failures;
}
