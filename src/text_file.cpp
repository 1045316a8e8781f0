#include "text_file.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Reads exactly `size` bytes, the size the file had when opened, and
// checks that nothing follows them: one spare byte of room tells a file
// that grew from one that did not. The buffer is filled straight from the
// file, never cleared first.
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

int open_regular_file(const char* name, int& fd, struct stat& info) {
  // O_NONBLOCK keeps a FIFO that slipped in after the search from blocking
  // the open; it changes nothing for a regular file.
  fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = file_not_regular;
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
  error_context context;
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
// after the data, which would clear a file capability as well.
int copy_attributes(int from, int to, const struct stat& original) {
  if (fchown(to, original.st_uid, original.st_gid) != 0 &&
      fchown(to, static_cast<uid_t>(-1), original.st_gid) != 0) {
    // The new file keeps our own group: narrower, never wider, access.
  }
  copy_failure failure;
  failure.context.error = note_copy_failure;
  if (perm_copy_fd(nullptr, from, nullptr, to, &failure.context) != 0 ||
      attr_copy_fd(nullptr, from, nullptr, to, nullptr, &failure.context) !=
          0) {
    return failure.error != 0 ? failure.error : EIO;
  }
  if ((original.st_mode & 07000) != 0 &&
      fchmod(to, original.st_mode & 07777) != 0) {
    return errno;
  }
  return 0;
}

int fill_new_file(int fd, const std::string& text, int original_fd,
                  const struct stat& original) {
  int error = write_all(fd, text.data(), text.size());
  if (error == 0)
    error = copy_attributes(original_fd, fd, original);
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  return error;
}

// Whether the file at `name` holds exactly `text`.
bool file_holds(const char* name, const std::string& text) {
  int fd;
  struct stat info;
  if (open_regular_file(name, fd, info) != 0)
    return false;
  std::string held;
  bool same = static_cast<std::size_t>(info.st_size) == text.size() &&
              read_exactly(fd, text.size(), held) == 0 && held == text;
  close(fd);
  return same;
}

// What saving makes of a file that is no longer as it was loaded: when
// it already holds the text, as after another run of this program, there
// is nothing left to do; otherwise the other program's change stays.
int outcome_of_change(const char* name, const std::string& text) {
  return file_holds(name, text) ? 0 : file_changed_while_converted;
}

// Makes the new file beside `name` that is to replace it, filled and
// durable; `temporary` receives its name.
int make_replacement(const char* name, const std::string& text, int original_fd,
                     const struct stat& original, std::string& temporary) {
  // A leading dot and no ".txt" ending keep the new file out of the
  // search, even if a run is cut short and leaves it behind.
  temporary = directory_of(name) + ".tidy_paths-XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  int error = fill_new_file(fd, text, original_fd, original);
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error != 0)
    unlink(temporary.c_str());
  return error;
}

}  // namespace

const char* file_error_text(int error) {
  switch (error) {
    case file_not_regular:
      return "not a regular file";
    case file_changed_while_read:
      return "file changed while being read";
    case file_changed_while_converted:
      return "file changed while being converted";
    default:
      return std::strerror(error);
  }
}

entry_kind examine_entry(const char* name, struct stat& info, int& error) {
  if (lstat(name, &info) != 0) {
    error = errno;
    return entry_kind::missing;
  }
  error = 0;
  if (S_ISLNK(info.st_mode))
    return entry_kind::symbolic_link;
  if (!S_ISREG(info.st_mode))
    return entry_kind::other;
  return entry_kind::regular_file;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int load_text_file(const char* name, std::string& text, struct stat& seen) {
  text.clear();
  int fd;
  int error = open_regular_file(name, fd, seen);
  if (error != 0)
    return error;
  error = read_exactly(fd, static_cast<std::size_t>(seen.st_size), text);
  close(fd);
  if (error != 0) {
    text.clear();
    text.shrink_to_fit();
    return error;
  }
  if (!text.empty() && text.back() != '\n')
    text.push_back('\n');
  return 0;
}

bool holds_loaded_bytes(const std::string& text, const struct stat& seen) {
  return text.size() == static_cast<std::size_t>(seen.st_size);
}

int save_text_file(const char* name, const std::string& text,
                   const struct stat& seen) {
  int original_fd;
  struct stat original;
  int error = open_regular_file(name, original_fd, original);
  if (error != 0)
    return error;
  if (!same_file_state(original, seen)) {
    close(original_fd);
    return outcome_of_change(name, text);
  }
  std::string temporary;
  error = make_replacement(name, text, original_fd, original, temporary);
  close(original_fd);
  if (error != 0)
    return error;

  // The last look before the new file takes the name. A change made
  // after it and before the rename is not seen.
  struct stat now;
  if (lstat(name, &now) != 0) {
    error = errno;
  } else if (!same_file_state(now, seen)) {
    unlink(temporary.c_str());
    return outcome_of_change(name, text);
  } else if (rename(temporary.c_str(), name) != 0) {
    error = errno;
  }
  if (error != 0)
    unlink(temporary.c_str());
  return error;
}
