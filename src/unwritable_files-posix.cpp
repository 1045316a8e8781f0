// The files that the search leaves out on POSIX systems. The library's
// search decides by the permission bits alone: the owner's for the
// runner's own file, the group's where the file's group is the runner's
// effective one, else the others' (root takes every file). The listing
// asks the system instead (faccessat), which knows supplementary groups,
// ACLs and read-only mounts, and gives each file that the runner may not
// convert its own reason; what the search hands over all the same is the
// run's to report as it fails. The system is asked only where the bits
// tell that the search leaves the file out: a file that the search was
// to take and did not is asked of after the search, when the listing
// looks at just those that it did not hand over. The search reads the
// bits of what a symbolic link leads to: a link that it leaves out so is
// named too, as skipped, as the run skips every link it is handed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>

#include "diagnostics.h"
#include "text_file.h"
#include "unwritable_files.h"

namespace {

// Why the runner, `user`, may not convert the entry `name` of `directory`
// that `info` describes, or 0 where it may. On a read-only mount the
// system asks for the permission bits first, and so says EACCES for a
// file they forbid; there the mount is the reason, which no chmod mends.
int reason_not_writable(int directory, const char* name,
                        const struct stat& info, uid_t user,
                        bool read_only_mount) {
  bool owned = info.st_uid == user;
  if (faccessat(directory, name, W_OK, AT_EACCESS) == 0) {
    // A new file cannot take another user's ownership.
    return owned ? 0 : file_owner_not_kept;
  }
  if (read_only_mount)
    return EROFS;
  if (errno != EACCES)
    return errno;  // EPERM: immutable
  return owned ? file_read_only : file_not_writable;
}

// Whether the search, by the permission bits that it reads, takes the
// file that `info` describes from the runner, `user` of group `group`.
bool search_takes(const struct stat& info, uid_t user, gid_t group) {
  mode_t write_bit = info.st_uid == user    ? S_IWUSR
                     : info.st_gid == group ? S_IWGRP
                                            : S_IWOTH;
  return (info.st_mode & write_bit) != 0;
}

// Why the run leaves alone the entry `name` of `directory` that is no
// regular file (`entry` describes it, unfollowed), where the search
// leaves it out too, by the bits of what a symbolic link leads to: the
// run would skip it whatever its bits, and names it all the same.
// nullptr where the search takes it, and the run says why it skips it,
// or where the search never finds it (a directory, a link that leads
// nowhere).
const char* why_left_alone(int directory, const char* name,
                           const struct stat& entry, uid_t user, gid_t group) {
  struct stat target;
  if (fstatat(directory, name, &target, 0) != 0 || S_ISDIR(target.st_mode) ||
      search_takes(target, user, group)) {
    return nullptr;
  }
  return S_ISLNK(entry.st_mode) ? reason::symbolic_link : reason::not_regular;
}

bool is_on_read_only_mount(int directory) {
  struct statvfs info;
  return fstatvfs(directory, &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace

std::vector<unwritable_file> list_unwritable_files(
    std::string_view extension,
    const std::unordered_set<std::string>& handed_over) {
  std::vector<unwritable_file> found;
  // Root's search takes every file.
  uid_t user = geteuid();
  if (user == 0)
    return found;
  gid_t group = getegid();
  DIR* listing = opendir(".");
  if (listing == nullptr)
    return found;  // the search will say why
  int directory = dirfd(listing);
  bool read_only_mount = is_on_read_only_mount(directory);
  while (const struct dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.') || !name.ends_with(extension))
      continue;
    if (entry->d_type == DT_DIR || handed_over.count(entry->d_name) != 0)
      continue;
    struct stat info;
    if (fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (!S_ISREG(info.st_mode)) {
      if (const char* why =
              why_left_alone(directory, entry->d_name, info, user, group)) {
        found.push_back({std::string(name), 0, why});
      }
      continue;
    }
    if (search_takes(info, user, group))
      continue;
    if (int reason = reason_not_writable(directory, entry->d_name, info, user,
                                         read_only_mount))
      found.push_back({std::string(name), reason});
  }
  closedir(listing);
  return found;
}
