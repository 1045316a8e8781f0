// What each call that a guard adds to a file's turn costs, in the
// directory given (tmpfs or the disk): each timed over 4,000 files, named
// as the tool names them (relative to the current directory), the median
// of seven rounds, in microseconds a call. bench/README.md has what each
// guard makes of them per file.
//
// usage: guard_calls DIRECTORY   (empty, or one that may be filled)
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int files = 4000;

// "f12.txt" for 12: the name of a file, as the tool's are.
std::string numbered(const char* prefix, int i, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d%s", prefix, i, suffix);
  return name;
}

double microseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// The median over seven rounds of `calls` calls of `call`.
double per_call(int calls, const std::function<void(int)>& call) {
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
      call(i);
    rounds.push_back(microseconds_since(start) / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[3];
}

void show(const char* what, double microseconds) {
  std::printf("%-44s %8.2f\n", what, microseconds);
}

// Links each of 1,000 unnamed files to a hidden name, through /proc or by
// the descriptor itself; the median of five rounds.
double naming(int directory, bool through_proc) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    std::vector<int> unnamed;
    for (int i = 0; i < 1000; ++i)
      unnamed.push_back(openat(directory, ".", O_TMPFILE | O_RDWR, 0644));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      std::string name = numbered(".h", i, "");
      if (through_proc) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", unnamed[i]);
        linkat(AT_FDCWD, path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      } else {
        linkat(unnamed[i], "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      }
    }
    rounds.push_back(microseconds_since(start) / 1000);
    for (int i = 0; i < 1000; ++i) {
      close(unnamed[i]);
      unlink(numbered(".h", i, "").c_str());
    }
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: guard_calls DIRECTORY\n");
    return 2;
  }
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back(numbered("f", i, ".txt"));
    int fd = open(names.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "x\n", 2) != 2) {
      std::perror(names.back().c_str());
      return 1;
    }
    close(fd);
  }
  int directory = open(".", O_RDONLY | O_DIRECTORY);
  std::vector<int> open_files;
  for (int i = 0; i < 256; ++i)
    open_files.push_back(open(names[i].c_str(), O_RDONLY));
  auto fd = [&open_files](int i) { return open_files[i % open_files.size()]; };
  struct stat info;
  struct statx extended;
  struct fsxattr project;
  int flags;
  std::printf("%-44s %8s\n", "call", "us/call");
  show("getppid (a call that does nothing)",
       per_call(files, [](int) { getppid(); }));
  show("ioctl FS_IOC_GETFLAGS",
       per_call(files, [&](int i) { ioctl(fd(i), FS_IOC_GETFLAGS, &flags); }));
  show("ioctl FS_IOC_FSGETXATTR", per_call(files, [&](int i) {
         ioctl(fd(i), FS_IOC_FSGETXATTR, &project);
       }));
  show("fstat", per_call(files, [&](int i) { fstat(fd(i), &info); }));
  show("flistxattr",
       per_call(files, [&](int i) { flistxattr(fd(i), nullptr, 0); }));
  show("lstat by name",
       per_call(files, [&](int i) { lstat(names[i].c_str(), &info); }));
  show("statx by name", per_call(files, [&](int i) {
         statx(AT_FDCWD, names[i].c_str(), AT_SYMLINK_NOFOLLOW,
               STATX_BASIC_STATS, &extended);
       }));
  show("flock LOCK_SH", per_call(files, [&](int i) { flock(fd(i), LOCK_SH); }));
  show("dup and close", per_call(files, [&](int i) { close(dup(fd(i))); }));
  show("open by name, flock and close", per_call(files, [&](int i) {
         int holder = open(names[i].c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
         flock(holder, LOCK_SH);
         close(holder);
       }));
  show("linkat through /proc/self/fd", naming(directory, true));
  show("linkat AT_EMPTY_PATH", naming(directory, false));
  show("a listing of 4,000 entries (once a run)", per_call(20, [&](int) {
         DIR* entries = fdopendir(dup(directory));
         rewinddir(entries);
         while (readdir(entries) != nullptr) {
         }
         closedir(entries);
       }));
  for (int open_file : open_files)
    close(open_file);
  for (const std::string& name : names)
    unlink(name.c_str());
  return 0;
}
