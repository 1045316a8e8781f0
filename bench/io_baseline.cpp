// The bare I/O of a tidy_paths run, without any processing, in one of
// three ways. For each "*.txt" file of the current directory it reads the
// file whole and writes it to standard output, and then:
//
// - fsync: writes it to a new file, fsyncs it and renames it over the
//   original, one file after the other; after the last file, one fsync
//   of the directory makes the renames durable;
// - barrier: writes it to a new file; after the last file, one syncfs
//   makes them all durable, each is renamed over its original, and one
//   more syncfs makes the renames durable: the least that a durable,
//   finished replacement can cost;
// - echo: nothing more, as for files that need no change.
//
// After the files it writes EXTRA_STDOUT_BYTES more to standard output,
// so that the output matches the real run's in size.
//
// usage: io_baseline fsync|barrier|echo EXTRA_STDOUT_BYTES
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "huge_pages.h"

namespace {

enum class mode { fsync_each, one_barrier, echo };

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_whole(const char* name, std::string& text) {
  int fd = open(name, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0)
    return false;
  // Filled straight from the file, never cleared first, with huge pages
  // under a large buffer, as the tool reads it. The room handed over may
  // be larger than the size asked for.
  const auto size = static_cast<std::size_t>(info.st_size);
  bool ok = true;
  text.resize_and_overwrite(size,
                            [fd, size, &ok](char* data, std::size_t room) {
                              ask_for_huge_pages(data, room);
                              std::size_t got = 0;
                              while (got < size) {
                                ssize_t n = read(fd, data + got, size - got);
                                if (n <= 0) {
                                  ok = false;
                                  return got;
                                }
                                got += static_cast<std::size_t>(n);
                              }
                              return got;
                            });
  close(fd);
  return ok;
}

// Writes `text` to a new hidden file; `temporary` receives its name.
bool write_new_file(const std::string& text, bool sync,
                    std::string& temporary) {
  char pattern[] = ".baseline-XXXXXX";
  int out = mkstemp(pattern);
  if (out < 0)
    return false;
  temporary = pattern;
  bool ok = write_all(out, text.data(), text.size());
  if (sync)
    ok = ok && fsync(out) == 0;
  return close(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: io_baseline fsync|barrier|echo EXTRA\n");
    return 2;
  }
  mode how = std::strcmp(argv[1], "fsync") == 0     ? mode::fsync_each
             : std::strcmp(argv[1], "barrier") == 0 ? mode::one_barrier
                                                    : mode::echo;
  unsigned long long extra = std::strtoull(argv[2], nullptr, 10);
  DIR* dir = opendir(".");
  if (dir == nullptr)
    return 1;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && fnmatch("*.txt", entry->d_name, 0) == 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::vector<std::string> temporaries;
  std::string text;
  for (const std::string& name : names) {
    if (!read_whole(name.c_str(), text) ||
        !write_all(STDOUT_FILENO, text.data(), text.size())) {
      return 1;
    }
    if (how == mode::echo)
      continue;
    std::string temporary;
    if (!write_new_file(text, how == mode::fsync_each, temporary))
      return 1;
    if (how == mode::fsync_each) {
      if (rename(temporary.c_str(), name.c_str()) != 0)
        return 1;
    } else {
      temporaries.push_back(temporary);
    }
  }
  int directory = open(".", O_RDONLY | O_DIRECTORY);
  if (directory < 0)
    return 1;
  if (how == mode::one_barrier) {
    if (syncfs(directory) != 0)
      return 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (rename(temporaries[i].c_str(), names[i].c_str()) != 0)
        return 1;
    }
    if (syncfs(directory) != 0)
      return 1;
  } else if (how == mode::fsync_each && fsync(directory) != 0) {
    return 1;
  }
  close(directory);
  std::vector<char> block(256 * 1024, '.');
  while (extra > 0) {
    std::size_t size = extra < block.size() ? extra : block.size();
    if (!write_all(STDOUT_FILENO, block.data(), size))
      return 1;
    extra -= size;
  }
  return 0;
}
