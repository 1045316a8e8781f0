#include "text_file.h"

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

// Gives the new file the original's owner, group and permission bits.
// Only root may give a file away, and only a member may pick a group, so
// ownership is kept as far as allowed; the mode comes last because a
// change of owner clears the set-user-ID and set-group-ID bits.
int copy_ownership_and_mode(int fd, const struct stat& original) {
  if (fchown(fd, original.st_uid, original.st_gid) != 0) {
    (void)fchown(fd, static_cast<uid_t>(-1), original.st_gid);
  }
  if (fchmod(fd, original.st_mode & 07777) != 0)
    return errno;
  return 0;
}

int fill_new_file(int fd, const std::string& text,
                  const struct stat& original) {
  int error = copy_ownership_and_mode(fd, original);
  if (error == 0)
    error = write_all(fd, text.data(), text.size());
  if (error == 0 && fsync(fd) != 0)
    error = errno;
  return error;
}

}  // namespace

const char* file_error_text(int error) {
  switch (error) {
    case file_not_regular:
      return "not a regular file";
    case file_changed_while_read:
      return "file changed while being read";
    default:
      return std::strerror(error);
  }
}

entry_kind examine_entry(const char* name, int& error) {
  struct stat info;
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

int load_text_file(const char* name, std::string& text) {
  text.clear();
  int fd;
  struct stat info;
  int error = open_regular_file(name, fd, info);
  if (error != 0)
    return error;
  error = read_exactly(fd, static_cast<std::size_t>(info.st_size), text);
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

int save_text_file(const char* name, const std::string& text) {
  struct stat original;
  if (lstat(name, &original) != 0)
    return errno;
  if (!S_ISREG(original.st_mode))
    return file_not_regular;

  // A leading dot and no ".txt" ending keep the new file out of the
  // search, even if a run is cut short and leaves it behind.
  std::string temporary = directory_of(name) + ".tidy_paths-XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return errno;
  int error = fill_new_file(fd, text, original);
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), name) != 0)
    error = errno;
  if (error != 0)
    unlink(temporary.c_str());
  return error;
}
