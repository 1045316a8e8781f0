// The bare I/O of a tidy_paths run, without any processing: for each
// "*.txt" file of the current directory, read it whole, write it to
// standard output, write it to a new file, fsync and rename it over the
// original. After the files it writes `total` bytes more to standard
// output, so that the output matches the real run's in size.
//
// usage: io_baseline EXTRA_STDOUT_BYTES
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

bool process(const char* name) {
  int fd = open(name, O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0)
    return false;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n <= 0)
      return false;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (!write_all(STDOUT_FILENO, text.data(), text.size()))
    return false;
  char temporary[] = ".baseline-XXXXXX";
  int out = mkstemp(temporary);
  if (out < 0)
    return false;
  bool ok = write_all(out, text.data(), text.size()) && fsync(out) == 0;
  ok = close(out) == 0 && ok && rename(temporary, name) == 0;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: io_baseline EXTRA_STDOUT_BYTES\n");
    return 2;
  }
  unsigned long long extra = std::strtoull(argv[1], nullptr, 10);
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
  for (const std::string& name : names) {
    if (!process(name.c_str()))
      return 1;
  }
  std::vector<char> block(256 * 1024, '.');
  while (extra > 0) {
    std::size_t size = extra < block.size() ? extra : block.size();
    if (!write_all(STDOUT_FILENO, block.data(), size))
      return 1;
    extra -= size;
  }
  return 0;
}
