#include "attributes.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "saving.h"

namespace {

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

// Gives the new file `to` the carried flags `wanted`, keeping its others,
// where they differ; `flags` are its own.
int give_inode_flags(int to, unsigned flags, unsigned wanted) {
  unsigned given = (flags & ~carried_flags) | wanted;
  if (given == flags)
    return 0;
  int value = static_cast<int>(given);
  return ioctl(to, FS_IOC_SETFLAGS, &value) == 0 ? 0 : file_flags_not_kept;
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

}  // namespace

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

int read_inode_flags(int fd, unsigned& flags, bool* supported) {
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

bool has_project_ids(unsigned long type) {
  return type != TMPFS_MAGIC && type != BTRFS_SUPER_MAGIC;
}

int carry_inode_flags(int from, staged_file& file, save_directory& directory) {
  int to = as_fd(file.file);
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

int refusal_by_flags(int from, const save_directory& directory,
                     staged_file& file) {
  unsigned flags;
  if (int error = read_inode_flags(from, flags))
    return error;
  file.carried_flags = flags & carried_flags;
  if ((flags & FS_IMMUTABLE_FL) != 0)
    return file_immutable;
  if ((flags & FS_APPEND_FL) != 0)
    return file_append_only;
  if (directory.append_only)
    return file_directory_append_only;
  return 0;
}
