#include "text_file.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

int as_fd(native_file file) {
  return static_cast<int>(file);
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

file_identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino)};
}

file_state state_of(const struct stat& info) {
  file_state state;
  state.identity = identity_of(info);
  state.size = static_cast<std::uint64_t>(info.st_size);
  state.modified = nanoseconds(info.st_mtim);
  state.changed = nanoseconds(info.st_ctim);
  state.mode = info.st_mode;
  state.owner = info.st_uid;
  state.group = info.st_gid;
  return state;
}

// Reads exactly `size` bytes, the size the file had when opened, and
// checks that nothing follows them: one spare byte of room tells a file
// that grew from one that did not. A read that stops short just at that
// size has met the end, and needs no second read to say so; a file that
// grows after it is seen when saving looks at the file once more. The
// buffer is filled straight from the file, never cleared first.
int read_exactly(int fd, std::size_t size, std::string& text) {
  int error = 0;
  auto fill = [fd, size, &error](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      ssize_t n = read(fd, data + got, room - got);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        error = errno;
        return std::size_t{0};
      }
      if (n == 0)
        break;
      got += static_cast<std::size_t>(n);
      if (got == size)
        break;
    }
    if (got != size)
      error = file_changed_while_read;
    return got;
  };
  try {
    text.resize_and_overwrite(size + 1, fill);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return EFBIG;
  }
  return error;
}

int open_regular_file(const char* name, int& fd, file_state& state) {
  // O_NONBLOCK keeps a FIFO that slipped in after the search from blocking
  // the open; it changes nothing for a regular file.
  fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  int error = 0;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = file_not_regular;
  } else {
    state = state_of(info);
  }
  if (error != 0)
    close(fd);
  return error;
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

// Gives the new file what the original carries besides its bytes: owner
// and group, as far as allowed (only root may give a file away, and only
// a member may pick a group); the access ACL together with the permission
// bits, so that the owning group's entry and the mask stay apart; and the
// extended attributes that the system's xattr.conf says to copy. The mode
// comes last, because a change of owner and writing both clear the
// set-user-ID and set-group-ID bits, which no ACL holds. All of it comes
// after the data, which would clear a file capability as well. What the
// new file has already, as learned of its directory, is not set again.
int copy_attributes(int from, int to, const file_state& original,
                    mode_t created_mode, const save_directory& directory) {
  if ((original.owner != directory.new_owner ||
       original.group != directory.new_group) &&
      fchown(to, original.owner, original.group) != 0 &&
      fchown(to, static_cast<uid_t>(-1), original.group) != 0) {
    // Then the new file has the user's own owner and group, as any file
    // the user writes anew.
  }
  // Most files carry no attribute at all, and then the permission bits
  // are all there is to copy, unless the new file has attributes of its
  // own, such as an ACL inherited from the directory's default.
  if (directory.new_files_bare && flistxattr(from, nullptr, 0) == 0) {
    if ((original.mode & 07777) == created_mode)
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
  if ((original.mode & 07000) != 0 && fchmod(to, original.mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

// Compares two open files from their start, a block at a time, so that
// neither has to be held in memory whole.
bool same_bytes(int a, int b) {
  char left[65536];
  char right[sizeof left];
  for (off_t at = 0;; at += static_cast<off_t>(sizeof left)) {
    ssize_t got = pread(a, left, sizeof left, at);
    ssize_t also = pread(b, right, sizeof right, at);
    if (got < 0 || got != also ||
        std::memcmp(left, right, static_cast<std::size_t>(got)) != 0) {
      return false;
    }
    if (got < static_cast<ssize_t>(sizeof left))
      return true;
  }
}

// What saving makes of a file that is no longer as it was loaded: when
// it already holds what was to be saved (`replacement`, an open file), as
// after another run of this program, there is nothing left to do;
// otherwise the other program's change stays.
int outcome_of_change(const char* name, int replacement) {
  int fd;
  file_state state;
  if (open_regular_file(name, fd, state) != 0)
    return file_changed_while_converted;
  bool same = same_bytes(fd, replacement);
  close(fd);
  return same ? 0 : file_changed_while_converted;
}

// The file systems on which a sync of the whole file system writes back
// every file and reaches the storage. Elsewhere, as on FUSE, whose daemons
// are asked to sync only for a file or a directory, and on network file
// systems, only each file's own sync is known to.
bool syncs_whole_file_system(int fd) {
  struct statfs info;
  if (fstatfs(fd, &info) != 0)
    return false;
  switch (static_cast<unsigned long>(info.f_type)) {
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
  directory.file = fd;
  directory.syncs_whole = syncs_whole_file_system(fd);
  batch.directories.push_back(std::move(directory));
  return 0;
}

// Learns from the first new file of a directory what every new file there
// gets without being asked, so that copying need not look at each.
int probe_new_file(save_directory& directory, int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0)
    return errno;
  ssize_t attributes = flistxattr(fd, nullptr, 0);
  directory.new_owner = info.st_uid;
  directory.new_group = info.st_gid;
  directory.new_files_bare = attributes == 0;
  directory.probed = true;
  return 0;
}

// Opens the new file that is to replace `name`, in the same directory.
// Where the file system can, it has no name until it is put in place, so
// that a run cut short leaves nothing behind, and it is made with the
// original's permission bits, which nobody can use on a file without a
// name; `created_mode` receives what it has. Elsewhere it is a hidden
// file, only for its owner until it is filled, whose name `temporary`
// receives.
int open_replacement(save_batch& batch, staged_file& file, mode_t wanted_mode,
                     mode_t& created_mode) {
  save_directory& directory = batch.directories[file.directory];
  file.temporary.clear();
  if (directory.has_unnamed_files) {
    file.file = openat(directory.file, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                       wanted_mode & 0777);
    if (file.file >= 0) {
      created_mode = wanted_mode & 0777 & ~batch.creation_mask;
      return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    directory.has_unnamed_files = false;
  }
  // A leading dot and no ".txt" ending keep the new file out of the
  // search, even if a run is cut short and leaves it behind.
  file.temporary = directory.path + ".tidy_paths-XXXXXX";
  file.file = mkostemp(file.temporary.data(), O_CLOEXEC);
  created_mode = 0600;
  if (file.file < 0) {
    file.temporary.clear();
    return errno;
  }
  return 0;
}

// Gives the unnamed new file a hidden name beside `name`, the step just
// before it takes the name itself.
int name_replacement(save_batch& batch, staged_file& file) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", as_fd(file.file));
  const std::string& directory = batch.directories[file.directory].path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x",
                  batch.next_suffix++ & 0xffffff);
    std::string temporary = directory + ".tidy_paths-" + suffix;
    int linked =
        linkat(AT_FDCWD, path, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, only a privileged process may link a descriptor.
    if (linked != 0 && errno == ENOENT) {
      linked =
          linkat(file.file, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      file.temporary = temporary;
      return 0;
    }
    if (errno != EEXIST)
      return errno;
  }
  return EEXIST;
}

// Whether two looks at a file saw the same file in the same state: the
// same file, of the same size, with the same times of the last change of
// content and of the inode.
bool same_file_state(const file_state& a, const file_state& b) {
  return is_same_file(a.identity, b.identity) && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// Puts one durable new file in place of its original, unless the name no
// longer stands for the file as it was loaded. A change made after this
// last look and before the rename is not seen. The descriptor is closed
// before the rename, so that a failure it reports still keeps the
// original.
int put_in_place(save_batch& batch, staged_file& file) {
  const char* name = file.name.c_str();
  struct stat now;
  if (lstat(name, &now) != 0)
    return errno;
  if (!same_file_state(state_of(now), file.seen))
    return outcome_of_change(name, file.file);
  if (file.temporary.empty()) {
    int error = name_replacement(batch, file);
    if (error != 0)
      return error;
  }
  int closed = close(file.file);
  file.file = -1;
  if (closed != 0)
    return errno;
  if (rename(file.temporary.c_str(), name) != 0)
    return errno;
  file.temporary.clear();
  batch.directories[file.directory].renamed = true;
  return 0;
}

// Closes a staged file's descriptor, if still open, and removes its
// hidden name, if it still has one: that of a file not put in place.
void release(staged_file& file) {
  if (file.file >= 0)
    close(file.file);
  file.file = -1;
  if (!file.temporary.empty())
    unlink(file.temporary.c_str());
  file.temporary.clear();
}

// How many new files a batch may hold open, well below the process's
// limit of descriptors: the search, the file being loaded and the
// original whose attributes are copied need theirs too.
std::size_t most_open_files() {
  struct rlimit limit;
  std::size_t most = 128;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2 * most + 16)
    most = limit.rlim_cur > 18 ? (limit.rlim_cur - 16) / 2 : 1;
  return most;
}

}  // namespace

void prepare_directory_search() {
  // The library hands over names as the bytes the system has.
}

std::string system_error_text(int error) {
  return std::strerror(error);
}

entry_kind examine_entry(const char* name, file_identity& identity,
                         int& error) {
  struct stat info;
  if (lstat(name, &info) != 0) {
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

bool identity_of_stream(int stream, file_identity& identity) {
  struct stat info;
  if (fstat(stream, &info) != 0)
    return false;
  identity = identity_of(info);
  return true;
}

loaded_file::~loaded_file() {
  if (file >= 0)
    close(as_fd(file));
}

int load_text_file(const char* name, std::string& text, loaded_file& loaded) {
  text.clear();
  if (loaded.file >= 0)
    close(loaded.file);
  loaded.file = -1;
  int fd;
  int error = open_regular_file(name, fd, loaded.seen);
  if (error != 0)
    return error;
  error = read_exactly(fd, static_cast<std::size_t>(loaded.seen.size), text);
  if (error != 0) {
    close(fd);
    text.clear();
    text.shrink_to_fit();
    return error;
  }
  loaded.file = fd;
  loaded.writes_back_as_read = text.empty() || text.back() == '\n';
  if (!loaded.writes_back_as_read)
    text.push_back('\n');
  return 0;
}

bool holds_loaded_bytes(const std::string&, const loaded_file& loaded) {
  return loaded.writes_back_as_read;
}

save_batch::save_batch()
    : most_files(most_open_files()), next_suffix(arc4random()) {
  creation_mask = umask(0);
  umask(creation_mask);
}

save_batch::~save_batch() {
  for (staged_file& file : files)
    release(file);
  for (save_directory& directory : directories)
    close(directory.file);
}

int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch) {
  // A file changed since it was loaded is seen when its new file is to
  // be put in place, and then kept.
  staged_file file;
  file.name = name;
  file.seen = loaded.seen;
  int error = find_directory(batch, name, file.directory);
  if (error != 0)
    return error;
  mode_t created_mode;
  error = open_replacement(batch, file, loaded.seen.mode, created_mode);
  if (error != 0)
    return error;
  save_directory& directory = batch.directories[file.directory];
  error = write_all(file.file, text.data(), text.size());
  if (error == 0 && !directory.probed)
    error = probe_new_file(directory, file.file);
  if (error == 0) {
    error = copy_attributes(loaded.file, file.file, loaded.seen, created_mode,
                            directory);
  }
  if (error != 0) {
    release(file);
    return error;
  }
  batch.bytes += text.size();
  batch.files.push_back(std::move(file));
  return 0;
}

namespace {

// One barrier for the whole batch: every new file is made durable before
// any takes its name. Where it reaches the storage, a sync of the whole
// file system writes them back together, at a fraction of the cost of one
// sync a file, whose waits for the disk would come one after the other.
// It reports a failure without saying whose: then each file's own sync
// tells which failed, since it reports the failures of that file since it
// was opened, and makes durable those that did not. Elsewhere each file
// gets its own sync, all after the batch's writes.
std::vector<int> sync_batch(const save_batch& batch) {
  enum : char { untried, synced, failed };
  std::vector<char> whole(batch.directories.size(), untried);
  std::vector<int> errors(batch.files.size(), 0);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const staged_file& file = batch.files[i];
    const save_directory& directory = batch.directories[file.directory];
    char& state = whole[file.directory];
    if (directory.syncs_whole && state == untried)
      state = syncfs(directory.file) == 0 ? synced : failed;
    if (state != synced && fsync(file.file) != 0)
      errors[i] = errno;
  }
  return errors;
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

std::vector<save_failure> complete_saves(save_batch& batch) {
  std::vector<save_failure> failures;
  std::vector<int> errors = sync_batch(batch);
  // An unnamed new file has a hidden name for the moment before its
  // rename. The signals that ask the run to end wait until the batch is in
  // place, a few milliseconds, so that they never leave such a name behind;
  // only SIGKILL, which cannot wait, still may.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    sigaddset(&ending, signal);
  sigprocmask(SIG_BLOCK, &ending, &before);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    staged_file& file = batch.files[i];
    int error = errors[i] != 0 ? errors[i] : put_in_place(batch, file);
    release(file);
    if (error != 0)
      failures.push_back({file.name, error});
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  batch.files.clear();
  batch.bytes = 0;
  return failures;
}

std::vector<save_failure> finish_saves(save_batch& batch) {
  std::vector<save_failure> failures;
  for (save_directory& directory : batch.directories) {
    if (!directory.renamed)
      continue;
    directory.renamed = false;
    // Where a sync of the file system reaches the storage, it takes the
    // renames along; elsewhere the directory's own sync does.
    int synced =
        directory.syncs_whole ? syncfs(directory.file) : fsync(directory.file);
    if (synced != 0)
      failures.push_back({directory_label(directory), errno});
  }
  return failures;
}
