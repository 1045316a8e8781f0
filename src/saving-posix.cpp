// Saving on POSIX systems: the new file that replaces an original, in the
// same directory, unnamed until it is put in place where the file system
// can; what it takes of the original besides its bytes; the barrier that
// makes a batch durable; and the rename.
#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "saving.h"
#include "signals.h"
#include "text_file.h"

namespace {

int as_fd(native_file file) {
  return static_cast<int>(file);
}

// The directory part of `name`, slash included, or "" for a bare name.
std::string directory_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash == nullptr ? std::string() : std::string(name, slash + 1);
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Gathers the first failure of libacl's and libattr's copying, which
// report through a callback and go on with the next item.
struct copy_failure {
  error_context context = {};
  int error = 0;
};

void note_copy_failure(error_context* context, const char*, ...) {
  auto* failure = reinterpret_cast<copy_failure*>(context);
  if (failure->error == 0)
    failure->error = errno != 0 ? errno : EIO;
}

// An NFSv4 ACL, which the system's xattr.conf leaves to the copying of
// permissions, where libacl copies POSIX ACLs only. The NFS client lists
// it among a file's attributes wherever the server has ACLs, so a file
// without attributes has none.
int copy_nfs4_acl(int from, int to) {
  const char name[] = "system.nfs4_acl";
  ssize_t size = fgetxattr(from, name, nullptr, 0);
  if (size < 0)
    return errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
  std::string value(static_cast<std::size_t>(size), '\0');
  size = fgetxattr(from, name, value.data(), value.size());
  if (size < 0)
    return errno;
  if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
    return errno;
  return 0;
}

// Gives the new file what the original carries besides its bytes: owner
// and group, or nothing at all where they cannot be had (only root may
// give a file away, and only a member may pick a group); the access ACL
// together with the permission bits, so that the owning group's entry and
// the mask stay apart; and the extended attributes that the system's
// xattr.conf says to copy. The mode comes last, because a change of owner
// and writing both clear the set-user-ID and set-group-ID bits, which no
// ACL holds. All of it comes after the data, which would clear a file
// capability as well. What the new file has already is not set again:
// its owner, group and mode are looked at, and whether it has attributes
// of its own, each time, since the directory that gives them may change
// during the run (another group with set-group-ID, a default ACL).
int copy_attributes(int from, int to, const file_state& original) {
  struct stat created;
  if (fstat(to, &created) != 0)
    return errno;
  if ((original.owner != created.st_uid || original.group != created.st_gid) &&
      fchown(to, original.owner, original.group) != 0) {
    // A file of another owner or group would give its access to others.
    return original.owner != created.st_uid ? file_owner_not_kept
                                            : file_group_not_kept;
  }
  // Most files carry no attribute at all, and then the permission bits
  // are all there is to copy, unless the new file has attributes of its
  // own, such as an ACL inherited from the directory's default. The mode
  // the new file was given is read, not reckoned from the umask: a
  // directory's default ACL masks it instead, even one so plain that it
  // leaves no attribute on the file.
  if (flistxattr(from, nullptr, 0) == 0 && flistxattr(to, nullptr, 0) == 0) {
    if ((original.mode & 07777) == (created.st_mode & 07777))
      return 0;
    return fchmod(to, original.mode & 07777) != 0 ? errno : 0;
  }
  copy_failure failure;
  failure.context.error = note_copy_failure;
  if (perm_copy_fd(nullptr, from, nullptr, to, &failure.context) != 0 ||
      attr_copy_fd(nullptr, from, nullptr, to, nullptr, &failure.context) !=
          0) {
    return failure.error != 0 ? failure.error : EIO;
  }
  if (int error = copy_nfs4_acl(from, to); error != 0)
    return error;
  if ((original.mode & 07000) != 0 && fchmod(to, original.mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

// The inode flags (chattr) that a new file takes from its original, each
// of which its owner may set: synchronous writes, no dump, no access
// time, compression or none, and no copy on write, which takes only
// while the file is empty. An immutable or append-only file is never
// replaced.
constexpr unsigned carried_flags = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                                   FS_COMPR_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

// Whether an ioctl's failure says that the file system has no such thing.
bool is_unsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}

// The inode flags of an open file; 0 where the file system has none,
// which `supported`, if given, tells.
int read_inode_flags(int fd, unsigned& flags, bool* supported = nullptr) {
  int value = 0;
  flags = 0;
  if (supported != nullptr)
    *supported = true;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) == 0) {
    flags = static_cast<unsigned>(value);
    return 0;
  }
  if (!is_unsupported(errno))
    return errno;
  if (supported != nullptr)
    *supported = false;
  return 0;
}

// Gives the new file `to` the carried flags `wanted`, keeping its others,
// where they differ; `flags` are its own.
int give_inode_flags(int to, unsigned flags, unsigned wanted) {
  unsigned given = (flags & ~carried_flags) | wanted;
  if (given == flags)
    return 0;
  int value = static_cast<int>(given);
  return ioctl(to, FS_IOC_SETFLAGS, &value) == 0 ? 0 : file_flags_not_kept;
}

// The file systems that keep no project ID, whose answer to
// FS_IOC_FSGETXATTR always says 0: tmpfs and btrfs.
bool has_project_ids(unsigned long type) {
  return type != TMPFS_MAGIC && type != BTRFS_SUPER_MAGIC;
}

// Gives the new file the original's project ID, where it has one that
// differs. Asked only where the file system keeps them, and no more in a
// directory once it said that it has none.
int carry_project_id(int from, int to, save_directory& directory) {
  if (!directory.has_project_ids)
    return 0;
  struct fsxattr original;
  if (ioctl(from, FS_IOC_FSGETXATTR, &original) != 0) {
    if (is_unsupported(errno))
      directory.has_project_ids = false;
    return 0;
  }
  if (original.fsx_projid == 0)
    return 0;
  struct fsxattr created;
  if (ioctl(to, FS_IOC_FSGETXATTR, &created) != 0)
    return file_flags_not_kept;
  if (created.fsx_projid == original.fsx_projid)
    return 0;
  created.fsx_projid = original.fsx_projid;
  return ioctl(to, FS_IOC_FSSETXATTR, &created) == 0 ? 0 : file_flags_not_kept;
}

// Gives the still empty new file the original's inode flags and project
// ID, where they differ; what cannot be given keeps the original. A new
// file's flags are what its directory gives (a directory's own flags are
// inherited by the files made in it, and a mount's options may add some):
// learned from the first new file there, and read again only where the
// original's differ from them. Whether the directory's own flags changed
// meanwhile is seen before the batch takes its names.
int carry_inode_flags(int from, unsigned from_flags, staged_file& file,
                      save_directory& directory) {
  int to = as_fd(file.file);
  file.carried_flags = from_flags & carried_flags;
  if (directory.has_inode_flags &&
      (!directory.new_flags_known ||
       (directory.new_flags & carried_flags) != file.carried_flags)) {
    unsigned to_flags;
    int error = read_inode_flags(to, to_flags);
    if (error != 0)
      return error;
    if (!directory.new_flags_known) {
      directory.new_flags = to_flags;
      directory.new_flags_known = true;
    }
    file.flags_checked = true;
    error = give_inode_flags(to, to_flags, file.carried_flags);
    if (error != 0)
      return error;
  }
  return carry_project_id(from, to, directory);
}

// Where the directory's own flags changed since its new files' were
// learned, each new file of the batch made there and not looked at by
// itself is looked at now, and given what it still lacks; one that cannot
// take it (no copy on write is set only while a file is empty) keeps its
// original. Then its new files are learned again.
void check_inode_flags(const save_batch& batch, std::size_t index,
                       save_directory& directory, std::vector<int>& errors) {
  unsigned now;
  if (!directory.has_inode_flags || !directory.new_flags_known ||
      read_inode_flags(as_fd(directory.descriptor), now) != 0 ||
      now == directory.flags) {
    return;
  }
  directory.flags = now;
  directory.new_flags_known = false;
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const staged_file& file = batch.files[i];
    if (file.directory_index != index || file.flags_checked || errors[i] != 0)
      continue;
    int to = as_fd(file.file);
    unsigned flags;
    int error = read_inode_flags(to, flags);
    if (error == 0)
      error = give_inode_flags(to, flags, file.carried_flags);
    if (error == 0 && read_inode_flags(to, flags) == 0 &&
        (flags & carried_flags) != file.carried_flags) {
      error = file_flags_not_kept;
    }
    errors[i] = error;
  }
}

// Why a file cannot be replaced at all, before anything is made for it:
// one that is immutable or append-only, or in an append-only directory,
// where the new file could take no name.
int refusal_by_flags(unsigned flags, const save_directory& directory) {
  if ((flags & FS_IMMUTABLE_FL) != 0)
    return file_immutable;
  if ((flags & FS_APPEND_FL) != 0)
    return file_append_only;
  if (directory.append_only)
    return file_directory_append_only;
  return 0;
}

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

// The most new files of a batch, each of which may have a hidden name at
// once: on a disk, a run over a few thousand small files then waits for
// the two barriers of one batch.
constexpr std::size_t most_batch_files = 4096;

// When the run began, as the file systems' clock has it: the coarse
// clock that stamps a file's times, which is never ahead of them.
struct timespec run_started = {};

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

// Takes the shared lock on the directory that holds the run's hidden
// files there, and returns whether it has it; first, where no other run
// holds the directory, sweeps it. Where the lock cannot be had (NFS
// locks no directory), each new file is held by itself. Another run's
// sweep holds the directory for a few milliseconds, and is waited for; a
// lock that lasts longer, another program's, is not.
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

// Whether this kernel's syncfs reports the write-back errors it meets;
// asked once a run.
bool syncfs_reports_errors_here() {
  static const bool reports = [] {
    struct utsname system;
    return uname(&system) == 0 && syncfs_reports_write_errors(system.release);
  }();
  return reports;
}

// The directory that new files for `name` are made in, opened and looked
// at once a run.
int find_directory(save_batch& batch, const char* name, std::size_t& index) {
  std::string path = directory_of(name);
  for (index = 0; index < batch.directories.size(); ++index) {
    if (batch.directories[index].path == path)
      return 0;
  }
  int fd = open(path.empty() ? "." : path.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  save_directory directory;
  directory.path = path;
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
  batch.directories.push_back(std::move(directory));
  return 0;
}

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

// How a directory is named in a report.
std::string directory_label(const save_directory& directory) {
  if (directory.path.empty())
    return ".";
  if (directory.path.size() == 1)
    return directory.path;
  return directory.path.substr(0, directory.path.size() - 1);
}

}  // namespace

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

int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch) {
  // A file changed since it was loaded is seen when its new file is to
  // be put in place, and then kept.
  staged_file file;
  file.name = name;
  file.seen = loaded.seen;
  int error = find_directory(batch, name, file.directory_index);
  if (error != 0)
    return error;
  unsigned flags;
  error = read_inode_flags(loaded.file, flags);
  if (error == 0)
    error = refusal_by_flags(flags, batch.directories[file.directory_index]);
  if (error != 0)
    return error;
  error = open_replacement(batch, file, loaded.seen.mode);
  if (error != 0)
    return error;
  error = carry_inode_flags(loaded.file, flags, file,
                            batch.directories[file.directory_index]);
  if (error == 0)
    error = write_all(file.file, text.data(), text.size());
  if (error == 0)
    error = copy_attributes(loaded.file, file.file, loaded.seen);
  return join_batch(batch, file, text.size(), error);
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
