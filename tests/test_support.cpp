#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diagnostics.h"

namespace {

// Cross-built, the tool runs under QEMU's user mode, which loads its
// libraries from the sysroot it was built against.
#ifdef TIDY_PATHS_EMULATOR
constexpr const char* emulator = TIDY_PATHS_EMULATOR;
constexpr const char* built_sysroot = TIDY_PATHS_EMULATOR_SYSROOT;
#else
constexpr const char* emulator = nullptr;
constexpr const char* built_sysroot = nullptr;
#endif

// The sysroot the emulated tool loads its libraries from: a copy that
// every user may read, where the runner made one for the runs as another
// user; empty where the tool runs natively.
std::string emulated_sysroot() {
  if (emulator == nullptr)
    return {};
  const char* runtime = std::getenv("TIDY_PATHS_EMULATOR_RUNTIME");
  return runtime != nullptr && *runtime != '\0' ? runtime : built_sysroot;
}

// What comes before the tool's path on its command line.
std::vector<std::string> emulator_words() {
  std::string sysroot = emulated_sysroot();
  if (sysroot.empty())
    return {};
  return {emulator, "-L", sysroot};
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tidy_paths_test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

[[noreturn]] void fail_in_child(const char* what) {
  std::fprintf(stderr, "test child: %s: %s\n", what, std::strerror(errno));
  _exit(127);
}

void redirect(int fd, const char* path, int flags) {
  int opened = open(path, flags, 0600);
  if (opened < 0)
    fail_in_child(path);
  if (dup2(opened, fd) < 0)
    fail_in_child("dup2");
  close(opened);
}

void set_limit(int resource, rlim_t value) {
  if (value == RLIM_INFINITY)
    return;
  struct rlimit limit = {value, value};
  if (setrlimit(resource, &limit) != 0)
    fail_in_child("setrlimit");
}

[[noreturn]] void exec_words(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  fail_in_child(argv[0]);
}

[[noreturn]] void exec_tool(const std::string& dir, const run_options& options,
                            const std::string& out_path,
                            const std::string& err_path) {
  if (chdir(dir.c_str()) != 0)
    fail_in_child("chdir");
  if (options.stdin_fd >= 0) {
    if (dup2(options.stdin_fd, STDIN_FILENO) < 0)
      fail_in_child("dup2");
  } else {
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  const std::string& error_path =
      options.stderr_path.empty() ? err_path : options.stderr_path;
  redirect(STDERR_FILENO, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (options.close_stdout) {
    close(STDOUT_FILENO);
  } else if (options.stdout_fd >= 0) {
    if (dup2(options.stdout_fd, STDOUT_FILENO) < 0)
      fail_in_child("dup2");
  } else {
    const std::string& path =
        options.stdout_path.empty() ? out_path : options.stdout_path;
    redirect(STDOUT_FILENO, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  }
  if (options.ignore_sigxfsz)
    signal(SIGXFSZ, SIG_IGN);
  set_limit(RLIMIT_FSIZE, options.file_size_limit);
  set_limit(RLIMIT_AS, options.address_space_limit);
  set_limit(RLIMIT_NOFILE, options.open_files_limit);
  if (options.uid != static_cast<uid_t>(-1)) {
    if (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
        setuid(options.uid) != 0) {
      fail_in_child("switching user");
    }
  }
  die_with_the_test(SIGKILL);
  // A sanitized tool is preloaded with fiu's libraries ahead of its own
  // runtime, which that runtime would otherwise refuse.
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
  // A developer's display would start the library for real; the tests ask
  // for one where they mean it.
  unsetenv("DISPLAY");
  // fiu-run's control FIFOs, which it leaves in $TMPDIR, go with the
  // capture of the run, which is removed with it. (Under Wine, TMPDIR
  // would name another server than the suite's.)
  if (!options.prefix.empty() && options.prefix[0] == "fiu-run")
    setenv("TMPDIR", out_path.substr(0, out_path.rfind('/')).c_str(), 1);
  for (const std::string& setting : options.environment) {
    std::size_t equals = setting.find('=');
    setenv(setting.substr(0, equals).c_str(),
           setting.substr(equals + 1).c_str(), 1);
  }

  std::vector<std::string> words = options.prefix;
  std::vector<std::string> emulator = emulator_words();
  words.insert(words.end(), emulator.begin(), emulator.end());
  if (!options.tool.empty()) {
    words.push_back(options.tool);
  } else {
    words.push_back(options.tool_copy ? options.tool_copy->file("tidy_paths")
                                      : tool_path());
  }
  words.insert(words.end(), options.args.begin(), options.args.end());
  exec_words(words);
}

}  // namespace

namespace {

void remove_tree(const std::string& path) {
  // Tests take permissions away; give them back so that all can go.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied,
           ignored);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      chmod(it->path().c_str(), 0700);
    }
  }
  chmod(path.c_str(), 0700);
  std::filesystem::remove_all(path, ignored);
}

// Whether `path` is `tree` or lies in it.
bool is_within(const std::string& path, const std::string& tree) {
  return path == tree || (path.size() > tree.size() && path.starts_with(tree) &&
                          path[tree.size()] == '/');
}

// Ends, with SIGKILL, every process that works in one of the trees: the
// runs of the tool, each in its directory, and the daemons started in a
// scratch tree, which a killed test no longer waits for.
void kill_processes_within(const std::set<std::string>& trees) {
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc", ignored)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string cwd =
        std::filesystem::read_symlink(entry.path() / "cwd", ignored);
    for (const std::string& tree : trees) {
      if (!cwd.empty() && is_within(cwd, tree))
        kill(std::stoi(pid), SIGKILL);
    }
  }
}

// The keeper: a process of the test's own, in a session of its own so
// that an interrupt from the terminal leaves it, which learns of each
// scratch tree and mount as the test makes it and forgets it as the test
// undoes it. When the test process is gone, however it ended (a failed
// assertion, a crash, SIGKILL from CTest's time-out), the keeper's end of
// the socket reads its end; it then ends what still works in those
// trees, detaches the mounts and removes the trees. It keeps the test's
// standard output and error, so that CTest, and a test that reads them,
// sees their end only once that is done.
[[noreturn]] void keep(int from_test) {
  setsid();
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, STDIN_FILENO);
  int lowest = std::max(3, from_test + 1);
  close_range(3, static_cast<unsigned>(from_test - 1), 0);
  close_range(static_cast<unsigned>(lowest), ~0U, 0);
  std::set<std::string> trees, mounts;
  std::string pending;
  char buffer[4096];
  for (ssize_t got; (got = read(from_test, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;
         pending.erase(0, end + 1)) {
      // One letter, what it is, then its path: "T" a tree, "M" a mount;
      // in lower case, forgotten.
      char what = pending[0];
      std::string path = pending.substr(1, end - 1);
      std::set<std::string>& set =
          (what == 'T' || what == 't') ? trees : mounts;
      if (what == 'T' || what == 'M')
        set.insert(path);
      else
        set.erase(path);
    }
  }
  kill_processes_within(trees);
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
    umount2(mount->c_str(), MNT_DETACH);
  for (const std::string& tree : trees)
    remove_tree(tree);
  _exit(0);
}

// The test's end of the keeper's socket, started with the first scratch
// tree; -1 where it could not be.
int keeper() {
  static const int fd = [] {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      keep(ends[1]);
    }
    close(ends[1]);
    if (pid < 0) {
      close(ends[0]);
      return -1;
    }
    return ends[0];
  }();
  return fd;
}

void tell_keeper(char what, const std::string& path) {
  std::string note = what + path + '\0';
  int fd = keeper();
  if (fd >= 0)
    send(fd, note.data(), note.size(), MSG_NOSIGNAL);
}

}  // namespace

temp_dir::temp_dir() : path(make_temp_dir()) {
  tell_keeper('T', path);
}

temp_dir::~temp_dir() {
  remove_tree(path);
  tell_keeper('t', path);
}

void undo_mount_if_killed(const std::string& path) {
  tell_keeper('M', path);
}

void mount_undone(const std::string& path) {
  tell_keeper('m', path);
}

void die_with_the_test(int signal) {
  prctl(PR_SET_PDEATHSIG, signal);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush())
    throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

long inode_flags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  bool got = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0)
    close(fd);
  return got ? flags : -1;
}

bool set_inode_flags(const std::string& path, long flags) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int value = static_cast<int>(flags);
  bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
  if (fd >= 0)
    close(fd);
  return set;
}

std::string read_until(int fd, const std::string& text) {
  std::string seen;
  char buffer[4096];
  while (seen.find(text) == std::string::npos) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

void make_unix_socket(const std::string& path) {
  struct sockaddr_un address = {};
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long: " + path);
  }
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  int bound =
      bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  close(sock);
  if (bound != 0)
    throw std::runtime_error("cannot bind " + path);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr)
    throw std::runtime_error("cannot list " + path);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A line's form as a pattern: its words as they are, each placeholder
// ("<name>") any text.
std::string pattern_of(const std::string& form) {
  static const std::regex placeholder("<[a-z]+>");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::sregex_token_iterator piece(form.begin(), form.end(), placeholder,
                                   {-1, 0});
  for (bool is_placeholder = false; piece != std::sregex_token_iterator();
       ++piece, is_placeholder = !is_placeholder) {
    pattern += is_placeholder
                   ? std::string(".+")
                   : std::regex_replace(piece->str(), special, "\\$&");
  }
  return pattern;
}

// The heads of the manual page's DIAGNOSTICS, each a line after ".TP"
// in bold with the variable parts in italics: "\fBtidy_paths:
// \fIname\fB: not read: \fIreason\fR" reads "tidy_paths: <name>: not
// read: <reason>".
std::vector<std::string> manual_diagnostics() {
  std::ifstream in(TIDY_PATHS_MANUAL);
  if (!in)
    throw std::runtime_error("cannot read " + std::string(TIDY_PATHS_MANUAL));
  std::vector<std::string> heads;
  bool inside = false;
  bool head_next = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH"))
      inside = line == ".SH DIAGNOSTICS";
    if (!inside)
      continue;
    if (head_next && line.starts_with("\\fB")) {
      std::string head;
      bool italic = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\f") == 0 && i + 2 < line.size()) {
          bool now_italic = line[i + 2] == 'I';
          if (now_italic != italic)
            head += now_italic ? '<' : '>';
          italic = now_italic;
          i += 2;
        } else if (line.compare(i, 2, "\\-") == 0) {
          head += '-';
          ++i;
        } else {
          head += line[i];
        }
      }
      heads.push_back(head);
    }
    head_next = line == ".TP";
  }
  return heads;
}

}  // namespace

void expect_known_diagnostics(const std::string& err) {
  // Each line is one that the manual lists, or the line at the end, whose
  // parts, each listed alone, are joined by "; ". Only the summary's parts
  // are joined: another line's words after a "; " are no line of the
  // manual's.
  static const std::regex known = [] {
    const std::vector<std::string> heads = manual_diagnostics();
    std::string any_line;
    for (const std::string& head : heads)
      any_line += (any_line.empty() ? "" : "|") + pattern_of(head);
    std::string any_part;
    for (const char* part : {summary_files, summary_one_file, summary_search,
                             summary_renames, summary_output}) {
      if (std::find(heads.begin(), heads.end(),
                    std::string("tidy_paths: ") + part) != heads.end()) {
        any_part += (any_part.empty() ? "" : "|") + pattern_of(part);
      }
    }
    return std::regex("(" + any_line + ")|tidy_paths: (" + any_part + ")(; (" +
                      any_part + "))*");
  }();
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r'))
      line.pop_back();
    EXPECT_TRUE(std::regex_match(line, known))
        << "a line that the manual does not list: " << line;
  }
}

namespace {

// How many times as long as the plain build a run takes here, for its
// time-out: a run that hangs fails, one that a sanitized build or QEMU's
// user mode slows down does not.
int slowness() {
#ifdef TIDY_PATHS_SANITIZED
  return 3;
#else
  return running_emulated() ? 3 : 1;
#endif
}

}  // namespace

running_tool start_tool(const std::string& dir, const run_options& options) {
  running_tool run;
  run.capture = std::make_unique<temp_dir>();
  run.timeout_seconds = options.timeout_seconds * slowness();
  run.check_errors = options.prefix.empty() || options.prefix_writes_no_errors;
  std::string out_path = run.capture->file("stdout");
  std::string err_path = run.capture->file("stderr");
  write_file(out_path, "");
  write_file(err_path, "");
  if (options.uid != static_cast<uid_t>(-1)) {
    for (const std::string& path : {run.capture->path, out_path, err_path}) {
      if (chown(path.c_str(), options.uid, options.uid) != 0) {
        throw std::runtime_error("cannot hand over " + path);
      }
    }
  }
  run.pid = fork();
  if (run.pid < 0)
    throw std::runtime_error("fork failed");
  if (run.pid == 0)
    exec_tool(dir, options, out_path, err_path);
  run.started = std::chrono::steady_clock::now();
  return run;
}

virtual_display::virtual_display() {
  // The server picks a display that no other has, and says which once it
  // is ready: tests that run at once, or suites in a chroot that shares
  // the host's abstract sockets, would otherwise pick the same one.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return;
  server = fork();
  if (server < 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (server == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    dup2(ready[1], 3);  // without close-on-exec
    // SIGTERM, on which the server removes its lock file and socket.
    die_with_the_test(SIGTERM);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  struct pollfd answer = {ready[0], POLLIN, 0};
  char c;
  while (poll(&answer, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 &&
         c != '\n') {
    number += c;
  }
  close(ready[0]);
  if (!number.empty() &&
      number.find_first_not_of("0123456789") == std::string::npos) {
    name = ":" + number;
  }
}

virtual_display::~virtual_display() {
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
}

run_result wait_tool(running_tool& run) {
  run_result result;
  auto deadline = run.started + std::chrono::seconds(run.timeout_seconds);
  int status = 0;
  while (waitpid(run.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  result.out = read_file(run.capture->file("stdout"));
  result.err = read_file(run.capture->file("stderr"));
  if (run.check_errors)
    expect_known_diagnostics(result.err);
  return result;
}

run_result run_tool(const std::string& dir, const run_options& options) {
  running_tool run = start_tool(dir, options);
  return wait_tool(run);
}

const char* tool_path() {
  return TIDY_PATHS_BINARY;
}

void exec_built_tool() {
  std::vector<std::string> words = emulator_words();
  words.push_back(tool_path());
  exec_words(words);
}

bool running_as_root() {
  return geteuid() == 0;
}

char process_state(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

bool running_emulated() {
  return emulator != nullptr;
}

namespace {

// Whether `user` may execute `tool` and enter and write `dir`, asked of
// the kernel in a child that has become that user.
bool reachable_as(uid_t user, const std::string& tool, const std::string& dir) {
  pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(user) == 0 &&
              setuid(user) == 0 && access(tool.c_str(), X_OK) == 0 &&
              access(dir.c_str(), X_OK | W_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

run_options unprivileged(const temp_dir& dir) {
  run_options options;
  if (!running_as_root())
    return options;
  options.uid = nobody;
  if (chown(dir.path.c_str(), nobody, nobody) != 0)
    throw std::runtime_error("cannot hand over " + dir.path);
  for (const std::string& name : list_dir(dir.path)) {
    if (lchown(dir.file(name).c_str(), nobody, nobody) != 0)
      throw std::runtime_error("cannot hand over " + name);
  }
  // The build may lie in a home that only its owner may enter, such as
  // root's; the user gets a copy of the tool beside the test's directory.
  options.tool_copy = std::make_shared<temp_dir>();
  std::string copy = options.tool_copy->file("tidy_paths");
  std::filesystem::copy_file(tool_path(), copy);
  chmod(options.tool_copy->path.c_str(), 0755);
  chmod(copy.c_str(), 0755);
  if (!reachable_as(nobody, copy, dir.path)) {
    options.unavailable = "the unprivileged user cannot reach " + dir.path +
                          " or a copy of the tool beside it (is $TMPDIR "
                          "private?)";
  }
  std::string sysroot = emulated_sysroot();
  if (!sysroot.empty() && !reachable_as(nobody, sysroot + "/lib", dir.path)) {
    options.unavailable =
        "the unprivileged user cannot read the libraries "
        "of the emulated tool in " +
        sysroot +
        " (set TIDY_PATHS_EMULATOR_RUNTIME to a copy that "
        "every user may read)";
  }
  return options;
}

bool strace_usable() {
  // Under QEMU's user mode strace would see the emulator's calls, not
  // the tool's.
  return !running_emulated() &&
         std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

const char* why_strace_cannot_trace() {
  return running_emulated() ? "strace cannot trace a tool under QEMU's user "
                              "mode, which makes calls of its own"
                            : "strace cannot trace here";
}

const char* why_fiu_cannot_inject() {
#ifdef TIDY_PATHS_SANITIZED
  return "fiu's wrappers and the sanitizers' interceptors do not work "
         "together";
#else
  if (running_emulated())
    return "fiu's library would be preloaded into QEMU, not into the tool "
           "that QEMU's user mode runs";
  return nullptr;
#endif
}

const char* why_no_small_address_space() {
#ifdef TIDY_PATHS_SANITIZED
  return "the sanitizers reserve more address space than allowed";
#else
  if (running_emulated())
    return "QEMU's user mode reserves more address space than allowed";
  return nullptr;
#endif
}

run_options traced(const std::vector<std::string>& strace_args) {
  run_options options;
  options.prefix = {"strace", "-f", "-o", "/dev/null"};
  options.prefix.insert(options.prefix.end(), strace_args.begin(),
                        strace_args.end());
  // LeakSanitizer stops the world with ptrace, which a traced process
  // cannot.
  options.environment = {
      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  return options;
}

bool wait_for_text(const std::string& path, const std::string& text,
                   int seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(path).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.insert(line);
  return lines;
}

std::string without_summary(const std::string& err,
                            const std::string& summary) {
  std::size_t last = err.rfind('\n', err.empty() ? 0 : err.size() - 2);
  last = last == std::string::npos ? 0 : last + 1;
  if (err.compare(last, summary.size(), summary) != 0)
    return err;
  return err.substr(0, last);
}

std::string not_converted_summary(std::size_t count) {
  return "tidy_paths: " + std::to_string(count) +
         (count == 1 ? " file" : " files") + " not converted: ";
}

std::map<std::string, int> loaded_files(const std::string& out) {
  const std::string label = "Loading File:";
  std::map<std::string, int> loaded;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) == 0)
      ++loaded[line.substr(label.size())];
  }
  return loaded;
}

std::string expected_run_output(const std::string& turns) {
  return "\nConverting to lower case...\n" + turns +
         "\nLower case conversion completed!\n\n"
         "Press any key to continue . . . \n";
}

std::string expected_turn(const std::string& name, const std::string& loaded,
                          const std::string& diagnostic_codes) {
  return "\nLoading File:" + name + "\n" + loaded + "\nParsing File:" + name +
         "\n" + diagnostics(diagnostic_codes);
}
