// The fault campaign: whatever fails, every file of the directory ends
// either exactly as it was or exactly converted, no new "*.txt" entry
// appears, nothing hangs, and a file left unconverted makes the exit status
// non-zero. Each case runs the built binary and checks that over the whole
// directory.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "test_support.h"

namespace {

struct entry_state {
  mode_t type = 0;  // S_IFREG, S_IFLNK, ...
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;  // of a regular file; the target of a link
  // Extended attributes by name, the access ACL among them.
  std::map<std::string, std::string> attributes;
};

using dir_state = std::map<std::string, entry_state>;

std::map<std::string, std::string> attributes_of(const std::string& path) {
  std::map<std::string, std::string> attributes;
  char names[4096];
  ssize_t size = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += std::strlen(names + at) + 1) {
    char value[4096];
    ssize_t length = lgetxattr(path.c_str(), names + at, value, sizeof value);
    attributes[names + at].assign(value, length < 0 ? 0 : length);
  }
  return attributes;
}

dir_state snapshot(const std::string& dir) {
  dir_state state;
  for (const std::string& name : list_dir(dir)) {
    std::string path = dir + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
      continue;
    entry_state& entry = state[name];
    entry.type = info.st_mode & S_IFMT;
    entry.mode = info.st_mode & 07777;
    entry.uid = info.st_uid;
    entry.gid = info.st_gid;
    if (S_ISREG(info.st_mode)) {
      // Root reads what the tests took away from the tool.
      entry.content = read_file(path);
      entry.attributes = attributes_of(path);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t size = readlink(path.c_str(), target, sizeof(target));
      entry.content.assign(target, size < 0 ? 0 : size);
    }
  }
  return state;
}

// What the tool makes of a file's content, by the plain model of the
// passes, so that a fault in the passes cannot grade itself. The model
// goes one position at a time; each content is graded many times over
// the trials, and modelled once.
std::string converted(const std::string& content) {
  static std::unordered_map<std::string, std::string> known;
  auto found = known.find(content);
  if (found != known.end())
    return found->second;
  std::string text = content;
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  model_normalize_path_text_alone(text);
  return known.emplace(content, text).first->second;
}

bool is_valid_utf8(const std::string& name) {
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    if (length == 0 || i + length > name.size())
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) >> 6) != 2)
        return false;
    }
    i += length;
  }
  return true;
}

// A file the tool is meant to convert: the search matches it and it is a
// regular file. Read-only files are left out by the search except for root.
bool is_candidate(const std::string& name, const entry_state& entry,
                  bool as_root) {
  return entry.type == S_IFREG && name[0] != '.' &&
         fnmatch("*.txt", name.c_str(), 0) == 0 && is_valid_utf8(name) &&
         (as_root || (entry.mode & 0200) != 0);
}

struct invariant_options {
  bool signal_allowed = false;
  bool as_root = running_as_root();
};

// The invariant of the campaign, over the whole directory.
void expect_nothing_lost(const dir_state& before, const dir_state& after,
                         const run_result& run,
                         invariant_options options = {}) {
  ASSERT_FALSE(run.timed_out) << "the run hung";
  if (!options.signal_allowed) {
    EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal;
  }
  bool some_candidate_unconverted = false;
  for (const auto& [name, was] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      ADD_FAILURE() << name << " is gone";
      continue;
    }
    const entry_state& is = found->second;
    EXPECT_EQ(is.type, was.type) << name << " changed its type";
    if (was.type != S_IFREG) {
      EXPECT_EQ(is.content, was.content) << name;
      continue;
    }
    std::string target = converted(was.content);
    bool same = is.content == was.content;
    bool done = is.content == target;
    EXPECT_TRUE(same || done) << name << " is neither original nor converted";
    EXPECT_EQ(is.mode, was.mode) << name;
    EXPECT_EQ(is.attributes, was.attributes) << name;
    EXPECT_EQ(is.uid, was.uid) << name;
    EXPECT_EQ(is.gid, was.gid) << name;
    if (is_candidate(name, was, options.as_root) && !done) {
      some_candidate_unconverted = true;
    }
  }
  for (const auto& [name, is] : after) {
    if (before.count(name) != 0)
      continue;
    EXPECT_EQ(name[0], '.') << "new entry " << name;
    EXPECT_NE(fnmatch("*.txt", name.c_str(), 0), 0) << "new entry " << name;
  }
  if (some_candidate_unconverted && run.signal == 0) {
    EXPECT_NE(run.exit_code, 0) << "a file was not converted, yet success";
  }
}

// Some files carry an ACL with a named user, some an attribute of their
// own, where the file system has them.
void give_attributes(const std::string& path, int i) {
  if (i % 3 == 0) {
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::rw-,o::r--");
    if (acl != nullptr)
      acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
  }
  if (i % 4 == 1) {
    std::string origin = "file " + std::to_string(i);
    setxattr(path.c_str(), "user.origin", origin.data(), origin.size(), 0);
  }
}

// Files of several shapes: dense paths, no final line feed, empty, NUL
// bytes, carriage returns, and one that needs no change.
void populate(const std::string& dir, int count, std::size_t size,
              unsigned seed) {
  std::mt19937 random(seed);
  const char* const pieces[] = {
      "bitmap = Gfx\\Title.PCX",        " ",          "\r\n",         "\n",
      "C:\\GAMES\\My Game\\README.TXT", "name=Value", "Sfx\\JUMP.WAV"};
  for (int i = 0; i < count; ++i) {
    std::string text;
    switch (i % 8) {
      case 0:
        break;  // empty
      case 1:
        text = "no paths here\n";
        break;
      default:
        while (text.size() < size) {
          text += pieces[random() % std::size(pieces)];
        }
        if (i % 8 == 2)
          text += std::string("A\0B\\C", 5);
        if (i % 8 != 3)
          text += '\n';
    }
    std::string path = dir + "/f" + std::to_string(i) + ".txt";
    write_file(path, text);
    give_attributes(path, i);
  }
}

bool started(const run_result& run) {
  return run.out.rfind("\nConverting to lower case...\n", 0) == 0;
}

// Runs the tool under strace, which stops it with SIGSTOP as the `when`th
// of its calls `call` (those of `filters`, such as -P PATH) returns; then
// `meanwhile` acts while the run waits, and the run goes on to its end.
run_result run_stopped_at(const std::string& dir, const std::string& call,
                          int when, const std::vector<std::string>& filters,
                          const std::function<void()>& meanwhile) {
  temp_dir trace;
  std::string calls = trace.file("calls");
  write_file(calls, "");
  run_options options = traced({});
  options.prefix = {
      "strace",
      "-f",
      "-o",
      calls,
      "-e",
      "trace=" + call,
      "-e",
      "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(when)};
  options.prefix.insert(options.prefix.end(), filters.begin(), filters.end());
  options.stdout_path = "/dev/null";
  running_tool running = start_tool(dir, options);
  const std::string stopped = " --- stopped by SIGSTOP ---";
  if (!wait_for_text(calls, stopped)) {
    ADD_FAILURE() << "the run never stopped at " << call << " " << when;
    return wait_tool(running);
  }
  // strace -f starts each line with the process's ID.
  std::string text = read_file(calls);
  std::size_t at = text.rfind('\n', text.find(stopped));
  pid_t tool = std::atoi(text.c_str() + (at == std::string::npos ? 0 : at + 1));
  meanwhile();
  kill(tool, SIGCONT);
  return wait_tool(running);
}

// --- 1. System-call failures, injected into the real binary with libfiu.

run_options injecting(const std::vector<std::string>& commands) {
  run_options options;
  options.prefix = {"fiu-run", "-x"};
  for (const std::string& command : commands) {
    options.prefix.push_back("-c");
    options.prefix.push_back(command);
  }
  return options;
}

struct injected_case {
  std::vector<std::string> points;
  std::string reported;  // what each failure line says, "" for none
  int error = EIO;
};

void PrintTo(const injected_case& c, std::ostream* os) {
  for (const std::string& point : c.points)
    *os << point << " ";
  if (c.error != EIO)
    *os << "errno " << c.error << " ";
}

class InjectedFailure : public testing::TestWithParam<injected_case> {
 protected:
  void SetUp() override {
    if (const char* why = why_fiu_cannot_inject())
      GTEST_SKIP() << why;
  }
};

// Each point fails every call, with EIO unless the case names another
// error: a random errno could be EINTR, which is rightly retried, for
// ever.
TEST_P(InjectedFailure, AloneLosesNothingAndIsReported) {
  const injected_case& c = GetParam();
  temp_dir dir;
  populate(dir.path, 12, 3000, 1);
  dir_state before = snapshot(dir.path);
  std::vector<std::string> commands;
  for (const std::string& point : c.points) {
    commands.push_back("enable name=posix/" + point +
                       ",failinfo=" + std::to_string(c.error));
  }
  run_result run = run_tool(dir.path, injecting(commands));
  expect_nothing_lost(before, snapshot(dir.path), run);
  EXPECT_EQ(run.exit_code, 1);
  if (c.reported.empty())
    return;  // with write failing, nothing shows
  EXPECT_TRUE(started(run)) << run.out.substr(0, 100);
  EXPECT_NE(run.err.find(c.reported), std::string::npos) << run.err;
  for (const auto& [name, was] : before) {
    if (was.content != converted(was.content)) {
      EXPECT_EQ(read_file(dir.file(name)), was.content) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, InjectedFailure,
    testing::Values(
        injected_case{{"io/rw/read"}, ": not read: Input/output error\n"},
        injected_case{{"io/oc/open"}, ": not read: Input/output error\n"},
        // The refusal of a link, for a file that is none, is a failure too.
        injected_case{{"io/oc/open"},
                      ": not read: Too many levels of symbolic links\n",
                      ELOOP},
        injected_case{{"io/rw/write"}, ""},
        injected_case{{"io/dir/rename"},
                      ": not rewritten: Input/output error\n"},
        injected_case{{"io/oc/close"}, ": not rewritten: Input/output error\n"},
        // The new file cannot be removed either: it stays, hidden.
        injected_case{{"io/dir/rename", "io/dir/unlink"},
                      ": not rewritten: Input/output error\n"},
        injected_case{{"io/dir/opendir"},
                      "tidy_paths: .: not searched: Input/output error\n"}));

// Random failures with random errors, over several runs each. A failing
// opendir is left out: one that fails with ENOENT looks to the search like
// a directory without matches.
TEST(InjectedFailures, AtRandomLoseNothing) {
  if (const char* why = why_fiu_cannot_inject())
    GTEST_SKIP() << why;
  for (const char* point :
       {"io/rw/read", "io/rw/write", "io/sync/fsync", "io/dir/rename",
        "io/oc/open", "io/oc/close", "io/dir/unlink"}) {
    for (double probability : {0.05, 0.2, 0.5}) {
      for (unsigned seed = 0; seed < 3; ++seed) {
        temp_dir dir;
        populate(dir.path, 12, 3000, seed);
        dir_state before = snapshot(dir.path);
        run_result run = run_tool(
            dir.path,
            injecting({std::string("enable_random name=posix/") + point +
                       ",probability=" + std::to_string(probability)}));
        SCOPED_TRACE(std::string(point) + " at " + std::to_string(probability));
        expect_nothing_lost(before, snapshot(dir.path), run);
        EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.exit_code;
        // Only a failing write can keep the banner from showing.
        if (std::string(point) != "io/rw/write") {
          EXPECT_TRUE(started(run)) << run.out.substr(0, 100);
        }
      }
    }
  }
  // And all of them together.
  for (unsigned seed = 0; seed < 5; ++seed) {
    temp_dir dir;
    populate(dir.path, 12, 3000, seed);
    dir_state before = snapshot(dir.path);
    std::vector<std::string> commands;
    for (const char* point :
         {"io/rw/read", "io/rw/write", "io/sync/fsync", "io/dir/rename",
          "io/oc/close", "io/dir/unlink"}) {
      commands.push_back(std::string("enable_random name=posix/") + point +
                         ",probability=0.1");
    }
    run_result run = run_tool(dir.path, injecting(commands));
    expect_nothing_lost(before, snapshot(dir.path), run);
  }
}

// Short reads and writes are no failures: the run is the same as without
// them, byte for byte.
TEST(ShortTransfers, ChangeNothing) {
  if (const char* why = why_fiu_cannot_inject())
    GTEST_SKIP() << why;
  temp_dir reference;
  populate(reference.path, 12, 20000, 7);
  dir_state original = snapshot(reference.path);
  run_result clean = run_tool(reference.path);
  ASSERT_EQ(clean.exit_code, 0);
  for (const char* point : {"io/rw/read/reduce", "io/rw/write/reduce"}) {
    temp_dir dir;
    populate(dir.path, 12, 20000, 7);
    run_result run =
        run_tool(dir.path, injecting({std::string("enable_random name=posix/") +
                                      point + ",probability=0.5"}));
    SCOPED_TRACE(point);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, clean.out);
    dir_state after = snapshot(dir.path);
    for (const auto& [name, was] : original) {
      EXPECT_EQ(after[name].content, converted(was.content)) << name;
    }
  }
}

// --- 2. Limits.

// A write past the file-size limit fails that file alone, whether or not
// the run was started with SIGXFSZ ignored: the signal would end the run
// between two files, without a word.
TEST(Limits, AFileSizeLimitBetweenTheFilesConvertsTheSmallOnes) {
  for (bool ignore_sigxfsz : {true, false}) {
    SCOPED_TRACE(ignore_sigxfsz ? "SIGXFSZ ignored" : "SIGXFSZ as it comes");
    temp_dir dir;
    populate(dir.path, 8, 2000, 3);
    std::string big(200000, 'x');
    write_file(dir.file("big.txt"), big + "\\Y\n");
    dir_state before = snapshot(dir.path);
    run_options options;
    options.file_size_limit = 100000;
    options.ignore_sigxfsz = ignore_sigxfsz;
    options.stdout_path = "/dev/null";
    run_result run = run_tool(dir.path, options);
    expect_nothing_lost(before, snapshot(dir.path), run);
    EXPECT_EQ(read_file(dir.file("big.txt")), big + "\\Y\n");
    EXPECT_EQ(run.err,
              "tidy_paths: big.txt: not rewritten: File too large\n"
              "tidy_paths: 1 file not converted: big.txt\n");
    EXPECT_EQ(run.exit_code, 1);
    for (const auto& [name, was] : before) {
      if (name != "big.txt") {
        EXPECT_EQ(read_file(dir.file(name)), converted(was.content)) << name;
      }
    }
  }
}

TEST(Limits, AnAddressSpaceLimitSkipsOnlyTheFileThatDoesNotFit) {
  if (const char* why = why_no_small_address_space())
    GTEST_SKIP() << why;
  temp_dir dir;
  populate(dir.path, 8, 1 << 20, 4);
  std::string big;
  while (big.size() < (100u << 20))
    big += "Gfx\\Title.PCX\n";
  write_file(dir.file("big.txt"), big);
  dir_state before = snapshot(dir.path);
  run_options options;
  options.address_space_limit = 80u << 20;
  options.stdout_path = "/dev/null";
  run_result run = run_tool(dir.path, options);
  expect_nothing_lost(before, snapshot(dir.path), run);
  EXPECT_EQ(run.err,
            "tidy_paths: big.txt: not read: Cannot allocate memory\n"
            "tidy_paths: 1 file not converted: big.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  for (int i = 0; i < 8; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(read_file(dir.file(name)), converted(before[name].content))
        << name;
  }
}

// --- 3. Interruption, then a second run.

// Whether new files can be made without a name in `dir`.
bool has_unnamed_files(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

std::string file_system_of(const std::string& dir) {
  struct statfs info;
  if (statfs(dir.c_str(), &info) != 0)
    return "unknown";
  char type[32];
  std::snprintf(type, sizeof type, "type 0x%lx",
                static_cast<unsigned long>(info.f_type));
  return type;
}

// The opens of a traced run over `dir`, one a line as strace writes them;
// the run converts the files, and must succeed.
std::string opens_of_a_run(const std::string& dir,
                           const std::vector<std::string>& environment = {}) {
  temp_dir trace;
  run_options counting = traced({"-e", "trace=openat"});
  counting.prefix[3] = trace.file("opens");  // strace's -o
  counting.environment.insert(counting.environment.end(), environment.begin(),
                              environment.end());
  counting.stdout_path = "/dev/null";
  EXPECT_EQ(run_tool(dir, counting).exit_code, 0);
  return read_file(trace.file("opens"));
}

// Which of the opens of a run in `dir`, counted from 1, are of a path
// that holds `part`, for strace to stop a run over the same files there.
std::vector<int> opens_naming(
    const std::string& dir, const std::string& part,
    const std::vector<std::string>& environment = {}) {
  std::istringstream opens(opens_of_a_run(dir, environment));
  std::vector<int> found;
  int index = 0;
  for (std::string line; std::getline(opens, line);) {
    if (line.find("openat(") == std::string::npos ||
        line.find(" resumed>") != std::string::npos)
      continue;
    ++index;
    if (line.find(part) != std::string::npos)
      found.push_back(index);
  }
  return found;
}

// Options for a quiet run that strace sends `signal` as it makes its
// open number `open`, counted from 1.
run_options signalled_at_open(int signal, int open) {
  run_options options =
      traced({"-e", "trace=openat", "-e",
              "inject=openat:signal=" + std::to_string(signal) +
                  ":when=" + std::to_string(open)});
  options.stdout_path = "/dev/null";
  return options;
}

// Killed at points spread over a run, a run leaves every file original
// or converted; a second run converts the rest. Where new files have no
// name until they are put in place, an interrupted run leaves no entry
// behind; one killed with SIGKILL at most the one hidden name that a new
// file has between its naming and its rename. strace sends the signal as
// the run opens its nth file, for n at fixed fractions of the opens of a
// whole run, which a traced run over the same files counts.
TEST(Interruption, AKilledRunLosesNothingAndASecondRunFinishes) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir pristine;
  populate(pristine.path, 300, 100000, 5);
  dir_state original = snapshot(pristine.path);

  temp_dir counting;
  populate(counting.path, 300, 100000, 5);
  int opens = static_cast<int>(opens_naming(counting.path, "").size());
  ASSERT_GT(opens, 300);

  const bool unnamed = has_unnamed_files(pristine.path);
  std::string where = pristine.path + ", " + file_system_of(pristine.path);
  if (!unnamed) {
    std::printf("no unnamed files on %s: leftovers not counted\n",
                where.c_str());
  }
  const int signals[] = {SIGKILL, SIGINT, SIGKILL, SIGTERM};
  for (int trial = 0; trial < 8; ++trial) {
    int signal = signals[trial % 4];
    int when = 1 + opens * (2 * trial + 1) / 16;
    SCOPED_TRACE("trial " + std::to_string(trial) + ", signal " +
                 std::to_string(signal) + " at open " + std::to_string(when) +
                 " of " + std::to_string(opens));
    temp_dir dir;
    populate(dir.path, 300, 100000, 5);
    run_result killed = run_tool(dir.path, signalled_at_open(signal, when));
    EXPECT_EQ(killed.signal, signal) << killed.err;
    invariant_options invariant;
    invariant.signal_allowed = true;
    dir_state after_kill = snapshot(dir.path);
    expect_nothing_lost(original, after_kill, killed, invariant);
    if (unnamed) {
      EXPECT_LE(after_kill.size(), original.size() + (signal == SIGKILL))
          << "hidden files left by signal " << signal << " on " << where;
    }

    run_options quiet;
    quiet.stdout_path = "/dev/null";
    run_result second = run_tool(dir.path, quiet);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err, "");
    dir_state after = snapshot(dir.path);
    for (const auto& [name, was] : original) {
      EXPECT_EQ(after[name].content, converted(was.content)) << name;
    }
    // What the killed run left, the second removed.
    for (const auto& [name, is] : after)
      EXPECT_NE(original.count(name), 0u) << name;
  }
}

// After a run that a signal may have ended: every file of `before` whole,
// old or new, and nothing more in `dir`, no hidden file left.
void expect_whole_and_no_debris(const dir_state& before, const std::string& dir,
                                const run_result& run) {
  invariant_options invariant;
  invariant.signal_allowed = true;
  dir_state after = snapshot(dir);
  expect_nothing_lost(before, after, run, invariant);
  EXPECT_EQ(after.size(), before.size()) << "debris left";
}

// The ending signals wait only while a batch is put in place: a run of
// several batches that is interrupted after the first one still ends
// promptly, as the signal ends it, with every file old or converted and
// nothing left behind.
TEST(Interruption, BetweenBatchesTheRunEndsAtOnce) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    temp_dir dir;
    populate(dir.path, 400, 100000, 8);
    dir_state before = snapshot(dir.path);
    std::map<std::string, ino_t> inodes;
    for (const auto& [name, was] : before) {
      struct stat info;
      ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0);
      inodes[name] = info.st_ino;
    }
    run_options quiet;
    quiet.stdout_path = "/dev/null";
    // Descriptors for batches of 128 files: four of them.
    quiet.open_files_limit = 2 * 128 + 16;
    running_tool running = start_tool(dir.path, quiet);
    // The first batch is in place once a file has a new inode.
    bool past_first_batch = false;
    for (int i = 0; i < 20000 && !past_first_batch; ++i) {
      for (const auto& [name, inode] : inodes) {
        struct stat info;
        if (stat(dir.file(name).c_str(), &info) == 0 && info.st_ino != inode)
          past_first_batch = true;
      }
    }
    ASSERT_TRUE(past_first_batch);
    auto sent = std::chrono::steady_clock::now();
    kill(running.pid, signal);
    run_result killed = wait_tool(running);
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(killed.signal, signal) << "the run went on to its end";
    EXPECT_LT(took, std::chrono::seconds(5));
    expect_whole_and_no_debris(before, dir.path, killed);
  }
}

// A tmpfs of `size` of the test's own, unmounted with the object.
struct small_volume {
  explicit small_volume(const char* size) {
    if (!running_as_root()) {
      unavailable = "only root may mount";
      return;
    }
    path = scratch.file("mnt");
    mkdir(path.c_str(), 0755);
    std::string options = std::string("size=") + size;
    undo_mount_if_killed(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
      unavailable = std::string("no tmpfs: ") + std::strerror(errno);
  }
  ~small_volume() {
    if (unavailable.empty() && umount(path.c_str()) != 0)
      umount2(path.c_str(), MNT_DETACH);
    mount_undone(path);
  }
  small_volume(const small_volume&) = delete;
  small_volume& operator=(const small_volume&) = delete;

  temp_dir scratch;
  std::string path;
  std::string unavailable;  // why there is no volume, if there is none
};

// On a volume with room for a third of its files again, but not for all
// of their new copies at once, as a batch of thousands of files would
// have them: the batch is put in place when the volume is full, and every
// file is converted.
TEST(FullVolume, EveryFileIsConvertedWhereEachHasRoomInTurn) {
  small_volume volume("12m");
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  // Each takes a page of the 3,072, two thirds of them.
  for (int i = 0; i < 2000; ++i) {
    std::string text = "C:\\DIR\\FILE" + std::to_string(i) + ".TXT\n";
    text.resize(1000, 'x');
    write_file(volume.path + "/f" + std::to_string(i) + ".txt", text + "\n");
  }
  dir_state before = snapshot(volume.path);
  run_options quiet;
  quiet.stdout_path = "/dev/null";
  // Descriptors for batches of 4,096 files, which all 2,000 fit in.
  quiet.open_files_limit = 2 * 4096 + 16;
  run_result run = run_tool(volume.path, quiet);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.err.empty()) << run.err.substr(0, 500);
  dir_state after = snapshot(volume.path);
  EXPECT_EQ(after.size(), before.size()) << "debris left";
  for (const auto& [name, was] : before)
    EXPECT_EQ(after[name].content, converted(was.content)) << name;
}

// An interrupt while the library starts, which on a desktop installs its
// handlers before what they need is there, ends the run as at any later
// moment, never with a crash: the signal waits until the start is done.
// strace sends SIGINT as the run opens each of the library's modules in
// turn, which its start-up loads after it has put in its own handlers,
// and as it opens the file after the last.
TEST(Interruption, AnInterruptWhileTheLibraryStartsEndsTheRunAsLater) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  virtual_display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  const std::vector<std::string> on_display = {"DISPLAY=" + display.name};
  std::vector<int> opens;
  {
    temp_dir dir;
    write_file(dir.file("a.txt"), "A\\B\n");
    opens = opens_naming(dir.path, "/allegro/4", on_display);
  }
  ASSERT_FALSE(opens.empty()) << "the library loaded no module";
  opens.push_back(opens.back() + 1);
  for (int open : opens) {
    SCOPED_TRACE("at open " + std::to_string(open));
    temp_dir dir;
    write_file(dir.file("a.txt"), "A\\B\n");
    run_options options = signalled_at_open(SIGINT, open);
    options.environment.insert(options.environment.end(), on_display.begin(),
                               on_display.end());
    run_result run = run_tool(dir.path, options);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.signal, SIGINT) << "the run crashed or went on\n"
                                  << run.err << run.exit_code;
    std::string a = read_file(dir.file("a.txt"));
    EXPECT_TRUE(a == "A\\B\n" || a == "a/b\n") << a;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
  }
}

// The system call that thread `task` of `pid` is blocked in, or -1.
long blocked_call(pid_t pid, const std::string& task) {
  std::string call;
  try {
    call = read_file("/proc/" + std::to_string(pid) + "/task/" + task +
                     "/syscall");
  } catch (const std::exception&) {
    return -1;
  }
  if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0])))
    return -1;
  return std::strtol(call.c_str(), nullptr, 10);
}

// Whether a thread of `pid` waits in poll, as the X library does for an
// answer of the server, holding the library's display meanwhile; the run
// itself polls nothing.
bool waits_for_server(pid_t pid) {
  std::vector<std::string> tasks;
  try {
    tasks = list_dir("/proc/" + std::to_string(pid) + "/task");
  } catch (const std::exception&) {
    return false;
  }
  for (const std::string& task : tasks) {
    long call = blocked_call(pid, task);
#ifdef SYS_poll
    if (call == SYS_poll)
      return true;
#endif
    if (call == SYS_ppoll)
      return true;
  }
  return false;
}

// An X server that answers nobody until this goes out of scope.
struct stopped_server {
  explicit stopped_server(pid_t server) : pid(server) { kill(pid, SIGSTOP); }
  ~stopped_server() { kill(pid, SIGCONT); }
  stopped_server(const stopped_server&) = delete;
  stopped_server& operator=(const stopped_server&) = delete;
  pid_t pid;
};

// An interrupt while the library holds its display, as its X thread does
// on each pass over the events, ends the run by the signal, with the
// library's line, never with a crash (the library's own handler aborts
// where it finds the display held) nor a hang (it shuts the library down
// from within the handler). Each round holds the run in its loop over the
// files, its commentary into a pipe that is not read, stops the X server
// so that the X thread waits for its answer with the display held, and
// sends SIGINT then.
TEST(Interruption, AnInterruptWhileTheLibraryHoldsItsDisplayEndsTheRun) {
  // The threads that /proc shows are QEMU's, whose calls are the host's.
  if (running_emulated()) {
    GTEST_SKIP() << "the calls of a tool under QEMU's user mode cannot be "
                    "seen in /proc, only the emulator's";
  }
  virtual_display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  ASSERT_EQ(waitpid(display.server, nullptr, WNOHANG), 0)
      << "the display is not this test's own server";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    const std::string text = std::string(4000, 'x') + " A\\B\n";
    for (int i = 0; i < 100; ++i)
      write_file(dir.file("f" + std::to_string(i) + ".txt"), text);
    dir_state before = snapshot(dir.path);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    run_options options;
    options.environment = {"DISPLAY=" + display.name};
    options.stdout_fd = pipe_ends[1];
    running_tool running = start_tool(dir.path, options);
    close(pipe_ends[1]);
    const auto deadline =
        running.started + std::chrono::seconds(options.timeout_seconds);
    auto going = [&] {
      return process_state(running.pid) != 'Z' &&
             std::chrono::steady_clock::now() < deadline;
    };
    // The pipe is full once the run waits to write to it.
    read_until(pipe_ends[0], "Loading File:");
    {
      stopped_server stopped(display.server);
      while (going() && !waits_for_server(running.pid))
        std::this_thread::yield();
      ASSERT_TRUE(going()) << "the run ended before it was interrupted";
      kill(running.pid, SIGINT);
      // The run ends without the server's answer, which a hung server
      // would never give.
      const auto ends_by =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (going() && std::chrono::steady_clock::now() < ends_by)
        std::this_thread::yield();
      EXPECT_EQ(process_state(running.pid), 'Z')
          << "the run waits for the stopped X server";
    }
    close(pipe_ends[0]);
    run_result run = wait_tool(running);
    ASSERT_FALSE(run.timed_out) << "the run hung";
    ASSERT_EQ(run.signal, SIGINT) << "the run crashed\n" << run.err;
    EXPECT_NE(run.err.find("Shutting down Allegro due to signal #2\n"),
              std::string::npos)
        << run.err;
    expect_whole_and_no_debris(before, dir.path, run);
  }
}

// A run started with SIGINT ignored, as a script's background command is,
// goes on through an interrupt, on a display too, where the library's
// start-up puts a handler of its own in place of what was ignored.
TEST(Interruption, AnIgnoredInterruptStaysIgnoredOnADisplay) {
  virtual_display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  temp_dir dir;
  const std::string text = std::string(4000, 'x') + " A\\B\n";
  for (int i = 0; i < 50; ++i)
    write_file(dir.file("f" + std::to_string(i) + ".txt"), text);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  run_options options;
  options.environment = {"DISPLAY=" + display.name};
  options.prefix = {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
  options.prefix_writes_no_errors = true;
  options.stdout_fd = pipe_ends[1];
  running_tool running = start_tool(dir.path, options);
  close(pipe_ends[1]);
  read_until(pipe_ends[0], "Loading File:");
  kill(running.pid, SIGINT);
  char rest[4096];
  while (read(pipe_ends[0], rest, sizeof rest) > 0) {
  }
  close(pipe_ends[0]);
  run_result run = wait_tool(running);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(read_file(dir.file("f" + std::to_string(i) + ".txt")),
              std::string(4000, 'x') + " a/b\n");
  }
}

// --- Durability.

// What a trace of the tool says of its syncs.
struct sync_trace {
  int named = 0;  // new files that took a name
  // Whether the last write to standard output, which carries the
  // completion message, came after a sync that followed the last rename.
  bool done_after_final_sync = false;
};

// What a successful sync makes durable, by what the file system is.
enum class commit_rule {
  own,    // a file's sync its file; a directory's its renames
  whole,  // as own, and a sync of the file system everything before it
  // As own, and on ext4 with a journal in ordered mode a directory's sync
  // commits the journal whole: every file written out before it, with
  // sync_file_range, and every rename.
  journal,
  // As own, and on xfs a sync forces the log up to the last change of
  // the file synced: every file written out before that change, and every
  // rename.
  log,
};

// Whether, in a trace of the tool, every new file was durable after its
// last write and before it took a name, as `rule` says what a sync
// makes durable. Adds a failure for each file that took its name too
// early.
sync_trace check_syncs(const std::string& trace, commit_rule rule) {
  std::map<int, int> file_of_fd;       // descriptor -> new file
  std::map<std::string, int> file_of;  // hidden name -> new file
  std::map<int, bool> unsynced;        // new file -> written since sync
  std::map<int, int> written_out;      // new file -> line it was, or -1
  std::map<int, int> last_change;      // new file -> line of it
  std::set<int> directories;           // descriptors of directories
  int next_file = 0;
  int last_rename = -1;  // the line of the last rename, or link
  sync_trace result;
  bool renames_pending = false;
  // Every file written out before the line `until` is durable, and so
  // are the renames before it.
  auto commit_until = [&](int until) {
    for (auto& [file, dirty] : unsynced) {
      if (written_out[file] >= 0 && written_out[file] < until)
        dirty = false;
    }
    if (last_rename < until)
      renames_pending = false;
  };
  const std::regex opened(
      R"(^open(at)?\(.*(O_TMPFILE|\.tidy_paths-.*O_CREAT).* = (\d+)$)");
  const std::regex opened_directory(R"(^open(at)?\(.*O_DIRECTORY.* = (\d+)$)");
  const std::regex wrote(R"(^(p?write\w*)\((\d+),.* = \d+$)");
  const std::regex synced(R"(^(fsync|fdatasync)\((\d+)\) += 0$)");
  const std::regex synced_all(R"(^(syncfs\(\d+\)|sync\(\)) += 0$)");
  const std::regex wrote_out(
      R"(^sync_file_range\((\d+), 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE\|)"
      R"(SYNC_FILE_RANGE_WRITE\|SYNC_FILE_RANGE_WAIT_AFTER\) += 0$)");
  // A descriptor linked by itself, or through /proc.
  const std::regex linked(
      R"re(^linkat\((?:(\d+), ""|AT_FDCWD, "/proc/self/fd/(\d+)"), AT_FDCWD, "([^"]+)".* = 0$)re");
  const std::regex hidden_name(R"re("([^"]*\.tidy_paths-[^"]+)")re");
  const std::regex closed(R"(^close\((\d+)\))");
  const std::regex renamed(
      R"re(^rename(at2?)?\(.*"([^"]*\.tidy_paths-[^"]+)", .* = 0$)re");
  std::istringstream lines(trace);
  std::smatch m;
  int at = 0;
  for (std::string line; std::getline(lines, line); ++at) {
    if (std::regex_search(line, m, opened)) {
      int file = next_file++;
      file_of_fd[std::stoi(m[3])] = file;
      unsynced[file] = false;
      written_out[file] = -1;
      last_change[file] = at;
      std::smatch name;
      if (std::regex_search(line, name, hidden_name))
        file_of[name[1]] = file;
    } else if (std::regex_search(line, m, opened_directory)) {
      directories.insert(std::stoi(m[2]));
    } else if (std::regex_search(line, m, wrote)) {
      int fd = std::stoi(m[2]);
      if (fd == 1)
        result.done_after_final_sync = !renames_pending && result.named > 0;
      auto found = file_of_fd.find(fd);
      if (found != file_of_fd.end()) {
        unsynced[found->second] = true;
        written_out[found->second] = -1;
        last_change[found->second] = at;
      }
    } else if (std::regex_search(line, m, wrote_out)) {
      auto found = file_of_fd.find(std::stoi(m[1]));
      if (found != file_of_fd.end())
        written_out[found->second] = at;
    } else if (std::regex_search(line, m, synced)) {
      int fd = std::stoi(m[2]);
      if (directories.count(fd) != 0) {
        renames_pending = false;
        if (rule == commit_rule::journal)
          commit_until(at);
        else if (rule == commit_rule::log)
          commit_until(last_rename + 1);
      }
      auto found = file_of_fd.find(fd);
      if (found != file_of_fd.end()) {
        unsynced[found->second] = false;
        if (rule == commit_rule::log)
          commit_until(last_change[found->second]);
      }
    } else if (std::regex_search(line, m, synced_all)) {
      if (rule == commit_rule::whole) {
        renames_pending = false;
        for (auto& [file, dirty] : unsynced)
          dirty = false;
      }
    } else if (std::regex_search(line, m, linked)) {
      last_rename = at;
      auto found = file_of_fd.find(std::stoi(m[1].matched ? m[1] : m[2]));
      if (found != file_of_fd.end()) {
        file_of[m[3]] = found->second;
        EXPECT_FALSE(unsynced[found->second])
            << "named before synced: " << line;
      }
    } else if (std::regex_search(line, m, closed)) {
      file_of_fd.erase(std::stoi(m[1]));
      directories.erase(std::stoi(m[1]));
    } else if (std::regex_search(line, m, renamed)) {
      last_rename = at;
      auto found = file_of.find(m[2]);
      if (found == file_of.end()) {
        ADD_FAILURE() << "renamed an unknown file: " << line;
        continue;
      }
      ++result.named;
      renames_pending = true;
      EXPECT_FALSE(unsynced[found->second])
          << "renamed before synced: " << line;
    }
  }
  return result;
}

// Options for a run whose own system calls that matter to durability
// strace writes to `calls`, standard output to a file beside it (to
// /dev/null it would write nothing, and the trace would show no
// completion message).
run_options tracing_syncs(const std::string& calls) {
  run_options options = traced({});
  // The tool's own process only, whose descriptors the trace follows.
  options.prefix = {"strace", "-o", calls, "-e",
                    "trace=open,openat,write,pwrite64,fsync,fdatasync,syncfs,"
                    "sync,sync_file_range,linkat,close,rename,renameat,"
                    "renameat2"};
  options.stdout_path = calls + ".out";
  return options;
}

// Whether the tool makes its barrier a sync of the whole file system in
// `dir`: on the local file systems known to write every file back.
bool syncs_whole_file_system(const std::string& dir) {
  struct statfs info;
  if (statfs(dir.c_str(), &info) != 0)
    return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xef53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683e:  // btrfs
    case 0xf2f52010:  // f2fs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// What a sync makes durable in `dir`, by its file system, as the tool's
// trace `calls` shows its barrier: where its new files were written out
// by themselves, the commit of ext4's journal or of xfs's log; else a
// sync of the whole file system where that reaches the storage. Which
// file system takes which barrier is checked on each of them
// (Durability.EachFileSystemTakesTheBarrierItsJournalAllows).
commit_rule rule_of(const std::string& dir, const std::string& calls) {
  struct statfs info;
  if (calls.find("sync_file_range(") != std::string::npos &&
      statfs(dir.c_str(), &info) == 0) {
    if (info.f_type == 0xef53)
      return commit_rule::journal;
    if (info.f_type == 0x58465342)
      return commit_rule::log;
  }
  return syncs_whole_file_system(dir) ? commit_rule::whole : commit_rule::own;
}

TEST(Durability, EveryNewFileIsSyncedBeforeItTakesItsNameAndTheRunAfter) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  populate(dir.path, 300, 3000, 13);
  temp_dir trace;
  run_result run = run_tool(dir.path, tracing_syncs(trace.file("calls")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string calls = read_file(trace.file("calls"));
  sync_trace syncs = check_syncs(calls, rule_of(dir.path, calls));
  // Of eight files, one is empty and one has no path: they stay as they
  // are.
  EXPECT_EQ(syncs.named, 300 - 2 * 300 / 8 - 1);
  EXPECT_TRUE(syncs.done_after_final_sync)
      << "completed before the last renames were synced";
}

// An NTFS volume through ntfs-3g, a FUSE file system, mounted from an
// image file for one test, with the daemon's syncs of its device traced.
struct fuse_volume {
  fuse_volume() {
    if (!running_as_root()) {
      unavailable = "only root may mount";
    } else if (access("/dev/fuse", R_OK | W_OK) != 0) {
      unavailable = "no /dev/fuse";
    } else if (std::system("command -v mkntfs ntfs-3g >/dev/null") != 0) {
      unavailable = "no ntfs-3g";
    } else if (!strace_usable()) {
      unavailable = why_strace_cannot_trace();
    }
    if (!unavailable.empty())
      return;
    std::string image = scratch.file("ntfs.img");
    mount_point = scratch.file("mnt");
    daemon_calls = scratch.file("daemon");
    mkdir(mount_point.c_str(), 0755);
    std::string make = "truncate -s 32M '" + image +
                       "' && mkntfs -F -f -Q -q '" + image +
                       "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      unavailable = "mkntfs failed";
      return;
    }
    undo_mount_if_killed(mount_point);
    // The daemon stays in the foreground, a child of strace, which is the
    // test's: both work in the scratch tree, where what a killed test
    // leaves is ended.
    std::string log = scratch.file("daemon.log");
    daemon = fork();
    if (daemon == 0) {
      die_with_the_test(SIGKILL);
      int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
          dup2(log_fd, STDERR_FILENO) < 0 || chdir(scratch.path.c_str()) != 0)
        _exit(127);
      execlp("strace", "strace", "-f", "-o", daemon_calls.c_str(), "-e",
             "trace=fsync,fdatasync,syncfs,sync", "ntfs-3g", "-o", "no_detach",
             image.c_str(), mount_point.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the mount is there or the daemon has given up; a busy machine
    // may take long for either.
    int status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!mounted() && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(daemon, &status, WNOHANG) == daemon) {
        daemon = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!mounted())
      unavailable = "ntfs-3g could not mount its image here";
  }
  ~fuse_volume() {
    if (daemon <= 0)
      return;
    if (mounted() && umount(mount_point.c_str()) != 0)
      umount2(mount_point.c_str(), MNT_DETACH);
    mount_undone(mount_point);
    int status;
    for (int tries = 0; tries < 500; ++tries) {
      if (waitpid(daemon, &status, WNOHANG) == daemon)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(daemon, SIGKILL);
    waitpid(daemon, &status, 0);
  }
  fuse_volume(const fuse_volume&) = delete;
  fuse_volume& operator=(const fuse_volume&) = delete;

  bool mounted() const {
    struct statfs info;
    return statfs(mount_point.c_str(), &info) == 0 &&
           info.f_type == 0x65735546;  // FUSE_SUPER_MAGIC
  }
  // Waits, up to a minute, until the file system has let go of the files
  // that were removed while a run still had them open: until the run's
  // end has closed them, the FUSE library keeps each under a name of its
  // own (.fuse_hidden...), which goes once the daemon has seen the close.
  void wait_for_removed_files() const {
    for (int tries = 0; tries < 6000; ++tries) {
      std::vector<std::string> names = list_dir(mount_point);
      if (std::none_of(names.begin(), names.end(), [](const std::string& n) {
            return n.starts_with(".fuse_hidden");
          })) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // How often the daemon has synced its device so far.
  int device_syncs() const {
    std::string calls = read_file(daemon_calls);
    int count = 0;
    for (std::size_t at = 0;
         (at = calls.find(" fsync(", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }

  temp_dir scratch;
  std::string mount_point;
  std::string daemon_calls;
  pid_t daemon = -1;
  std::string unavailable;  // why there is no volume, if there is none
};

// On FUSE a sync of the whole file system is not passed on to ntfs-3g:
// each new file needs its own sync, and the renames the directory's.
TEST(Durability, OnAFuseFileSystemEachFileIsSyncedByItself) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  populate(volume.mount_point, 24, 3000, 17);
  temp_dir trace;
  int syncs_before = volume.device_syncs();
  run_result run =
      run_tool(volume.mount_point, tracing_syncs(trace.file("calls")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  sync_trace syncs =
      check_syncs(read_file(trace.file("calls")), commit_rule::own);
  EXPECT_EQ(syncs.named, 24 - 2 * 24 / 8);
  EXPECT_TRUE(syncs.done_after_final_sync)
      << "completed before the last renames were synced";
  EXPECT_GT(volume.device_syncs(), syncs_before)
      << "the daemon was never asked to sync";
}

// The looks at a name that saving takes, before each rename and where a
// rename may have been done: on FUSE, as on network file systems, they go
// past the cache of what was seen before, which may hide another program's
// change; on a local file system, which has no such cache, they do not,
// for that would cost a round trip to nobody.
TEST(Durability, TheLooksOfSavingGoPastTheCacheOnlyWhereOneMayBeStale) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  temp_dir local;
  for (const std::string& dir : {volume.mount_point, local.path}) {
    SCOPED_TRACE(dir);
    write_file(dir + "/a.txt", "Gfx\\Title.PCX\n");
    temp_dir trace;
    run_options options = traced({"-e", "trace=statx"});
    options.prefix[3] = trace.file("looks");  // strace's -o
    options.stdout_path = "/dev/null";
    ASSERT_EQ(run_tool(dir, options).exit_code, 0);
    EXPECT_EQ(read_file(dir + "/a.txt"), "gfx/title.pcx\n");
    int past_the_cache = 0;
    int of_the_file = 0;
    std::istringstream looks(read_file(trace.file("looks")));
    for (std::string line; std::getline(looks, line);) {
      if (line.find("\"a.txt\"") == std::string::npos)
        continue;
      ++of_the_file;
      if (line.find("AT_STATX_FORCE_SYNC") != std::string::npos)
        ++past_the_cache;
    }
    EXPECT_GT(of_the_file, 0);
    EXPECT_EQ(past_the_cache, dir == local.path ? 0 : of_the_file);
  }
}

// Whether the test's process has a mount namespace of its own, whose
// mounts go with it however it ends; made the first time it is asked.
bool in_own_mount_namespace() {
  static const bool own =
      unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return own;
}

// A file system made for one test, by `make` (a shell command, in which
// IMAGE stands for an image file of 320 MiB) and mounted from a loop
// device with `type` and `options`, or without an image (tmpfs).
struct loop_volume {
  loop_volume(const std::string& make, const std::string& type,
              const std::string& options) {
    std::string tool = make.substr(0, make.find(' '));
    if (!running_as_root()) {
      unavailable = "only root may mount";
    } else if (!make.empty() &&
               std::system(("command -v " + tool + " >/dev/null").c_str()) !=
                   0) {
      unavailable = "no " + tool;
    } else if (!in_own_mount_namespace()) {
      unavailable = "no mount namespace of its own";
    }
    if (!unavailable.empty())
      return;
    path = scratch.file("mnt");
    mkdir(path.c_str(), 0755);
    std::string source = type;
    if (!make.empty()) {
      source = scratch.file("image");
      std::string command =
          "truncate -s 320M '" + source + "' && " +
          std::regex_replace(make, std::regex("IMAGE"), "'" + source + "'") +
          " >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        unavailable = make + " failed";
        return;
      }
    }
    std::string mount_command = "mount -t " + type + " -o '" + options +
                                (make.empty() ? "" : ",loop") + "' '" + source +
                                "' '" + path + "' 2>&1";
    if (std::system(mount_command.c_str()) != 0) {
      unavailable = "cannot mount " + type + " -o " + options + " here";
      return;
    }
    mounted = true;
  }
  ~loop_volume() {
    if (mounted && umount(path.c_str()) != 0)
      umount2(path.c_str(), MNT_DETACH);
  }
  loop_volume(const loop_volume&) = delete;
  loop_volume& operator=(const loop_volume&) = delete;

  temp_dir scratch;
  std::string path;
  bool mounted = false;
  std::string unavailable;  // why there is no volume, if there is none
};

// Each file system takes the barrier that it allows: one commit of the
// journal after each new file was written out by itself where the
// journal commits every change before the one it is asked for (ext4 in
// ordered mode, with its cache flushes, and xfs), a sync of the whole
// file system elsewhere; on each, every new file is durable before it
// takes its name, and the renames before the run says that it is done.
TEST(Durability, EachFileSystemTakesTheBarrierItsJournalAllows) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  struct volume_case {
    std::string make;  // IMAGE stands for the image file
    std::string type;
    std::string options;
    commit_rule rule;
  };
  const volume_case cases[] = {
      {"mkfs.ext4 -q -F IMAGE", "ext4", "rw", commit_rule::journal},
      {"mkfs.ext4 -q -F IMAGE", "ext4", "data=writeback", commit_rule::whole},
      {"mkfs.ext4 -q -F IMAGE", "ext4", "data=journal", commit_rule::whole},
      {"mkfs.ext4 -q -F IMAGE", "ext4", "nobarrier", commit_rule::whole},
      // Its data mode is the file system's own default, which the mount
      // table does not name.
      {"mkfs.ext4 -q -F IMAGE && tune2fs -o journal_data_writeback IMAGE",
       "ext4", "rw", commit_rule::whole},
      {"mkfs.ext4 -q -F -O ^has_journal IMAGE", "ext4", "rw",
       commit_rule::whole},
      {"mkfs.xfs -q -f IMAGE", "xfs", "rw", commit_rule::log},
      {"mkfs.btrfs -q -f IMAGE", "btrfs", "rw", commit_rule::whole},
      {"", "tmpfs", "size=64m", commit_rule::whole},
  };
  for (const volume_case& c : cases) {
    SCOPED_TRACE(c.make + " -o " + c.options);
    loop_volume volume(c.make, c.type, c.options);
    if (!volume.unavailable.empty()) {
      std::printf("not on %s -o %s: %s\n", c.type.c_str(), c.options.c_str(),
                  volume.unavailable.c_str());
      continue;
    }
    populate(volume.path, 24, 3000, 5);
    temp_dir trace;
    run_result run = run_tool(volume.path, tracing_syncs(trace.file("calls")));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string calls = read_file(trace.file("calls"));
    bool commits = c.rule == commit_rule::journal || c.rule == commit_rule::log;
    EXPECT_EQ(calls.find("sync_file_range(") != std::string::npos, commits);
    EXPECT_EQ(calls.find("syncfs(") == std::string::npos, commits);
    sync_trace syncs = check_syncs(calls, c.rule);
    EXPECT_EQ(syncs.named, 24 - 2 * 24 / 8);
    EXPECT_TRUE(syncs.done_after_final_sync)
        << "completed before the last renames were synced";
  }
}

// Where a batch's files are written out by themselves and the journal
// committed once: a file whose writing out fails, as it starts or as it
// is waited for, is kept and reported, and only it; and where the commit
// fails, each file's own sync makes it durable.
TEST(Durability, AFailureToWriteOutOrCommitKeepsOnlyTheFilesItConcerns) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  loop_volume volume("mkfs.ext4 -q -F IMAGE", "ext4", "rw");
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  struct failure_case {
    std::string injection;
    std::size_t reported;  // of the 18 files that change
  };
  // Each file's writing out is started (the first 18 calls), then each is
  // written out and waited for.
  const failure_case cases[] = {
      {"inject=sync_file_range:error=EIO:when=3", 1},
      {"inject=sync_file_range:error=EIO:when=20", 1},
      {"inject=sync_file_range:error=EIO:when=19+", 18},
      {"inject=fsync:error=EIO:when=1", 0},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.injection);
    populate(volume.path, 24, 3000, 9);
    dir_state before = snapshot(volume.path);
    run_result run = run_tool(
        volume.path, traced({"-e", "trace=sync_file_range,fsync,syncfs", "-e",
                             c.injection}));
    dir_state after = snapshot(volume.path);
    expect_nothing_lost(before, after, run);
    EXPECT_EQ(run.exit_code, c.reported == 0 ? 0 : 1) << run.err;
    std::set<std::string> lines =
        lines_of(without_summary(run.err, not_converted_summary(c.reported)));
    EXPECT_EQ(lines.size(), c.reported) << run.err;
    std::size_t kept = 0;
    for (const auto& [name, was] : before) {
      if (converted(was.content) != was.content &&
          after[name].content == was.content) {
        ++kept;
        EXPECT_EQ(lines.count("tidy_paths: " + name +
                              ": not rewritten: Input/output error"),
                  1u)
            << name;
      }
    }
    EXPECT_EQ(kept, c.reported);
  }
}

// The sync after the last rename fails: the files are converted and
// whole, and the run says that it could not make them durable.
// A run that sees an older kernel: setarch's UNAME26 personality makes
// uname report a 2.6 release.
run_options as_linux_2_6(run_options options) {
  struct utsname system;
  uname(&system);
  std::vector<std::string> prefix = {"setarch", system.machine, "--uname-2.6"};
  prefix.insert(prefix.end(), options.prefix.begin(), options.prefix.end());
  options.prefix = prefix;
  return options;
}

// Where syncfs says nothing of a file that failed to be written back,
// each new file has its own sync before it takes its name, and the
// directory its own after; a directory that has no sync of its own
// (EINVAL) has nothing more to make durable.
TEST(Durability, BeforeLinux58EachFileIsSyncedByItself) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  populate(dir.path, 12, 3000, 2);
  temp_dir trace;
  run_options options = as_linux_2_6(tracing_syncs(trace.file("calls")));
  run_result run = run_tool(dir.path, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string calls = read_file(trace.file("calls"));
  EXPECT_EQ(calls.find("syncfs("), std::string::npos);
  sync_trace syncs = check_syncs(calls, commit_rule::own);
  EXPECT_EQ(syncs.named, 8);
  EXPECT_TRUE(syncs.done_after_final_sync)
      << "completed before the last renames were synced";

  populate(dir.path, 12, 3000, 2);
  dir_state before = snapshot(dir.path);
  options = as_linux_2_6(
      traced({"-e", "trace=fsync", "-e", "inject=fsync:error=EINVAL:when=9"}));
  run = run_tool(dir.path, options);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const auto& [name, was] : before)
    EXPECT_EQ(read_file(dir.file(name)), converted(was.content)) << name;
}

// The calls that make and name a new file, and the look before its
// rename, each made to fail with strace, which libfiu cannot: strace's -P
// keeps the failure to the calls on one path (the directory, through its
// descriptor, or one file), away from the loader's own. Every file stays
// whole, old or new, is reported if it was not converted, and leaves
// nothing behind.
TEST(InjectedFailures, InMakingAndNamingNewFilesLoseNothing) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  struct call_case {
    std::string what;
    std::vector<std::string> strace_args;  // "DIR" stands for the directory
    bool per_file_syncs;                   // as on Linux before 5.8
    std::string only;  // the one file reported, "" for every changed one
  };
  const std::vector<call_case> cases = {
      {"the unnamed new file",
       {"-P", "DIR", "-e", "trace=openat", "-e", "inject=openat:error=EIO"},
       false,
       ""},
      {"its hidden name",
       {"-e", "trace=linkat", "-e", "inject=linkat:error=EIO"},
       false,
       ""},
      {"the look before the rename",
       {"-P", "f2.txt", "-e", "trace=statx", "-e", "inject=statx:error=EIO"},
       false,
       "f2.txt"},
      {"each file's own sync",
       {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO"},
       true,
       ""},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    populate(dir.path, 12, 3000, 1);
    dir_state before = snapshot(dir.path);
    std::vector<std::string> args = c.strace_args;
    std::replace(args.begin(), args.end(), std::string("DIR"), dir.path);
    run_options options = traced(args);
    if (c.per_file_syncs)
      options = as_linux_2_6(options);
    run_result run = run_tool(dir.path, options);
    expect_nothing_lost(before, snapshot(dir.path), run);
    EXPECT_EQ(run.exit_code, 1);
    std::set<std::string> reported;
    for (const auto& [name, was] : before) {
      bool changes = was.content != converted(was.content);
      if (changes && (c.only.empty() || c.only == name)) {
        reported.insert("tidy_paths: " + name +
                        ": not rewritten: Input/output error");
        EXPECT_EQ(read_file(dir.file(name)), was.content) << name;
      } else {
        EXPECT_EQ(read_file(dir.file(name)), converted(was.content)) << name;
      }
    }
    // strace says how it took a relative path.
    std::set<std::string> lines = lines_of(
        without_summary(run.err, not_converted_summary(reported.size())));
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("strace: ");
    });
    EXPECT_EQ(lines, reported) << run.err;
    EXPECT_EQ(list_dir(dir.path).size(), before.size()) << "debris left";
  }
}

// Where a file system has no unnamed files (FUSE, NFS, CIFS), each new
// file has a hidden name for its whole batch. A run ended by SIGTERM,
// SIGINT or SIGHUP in the middle of a batch removes them before it ends;
// what SIGKILL leaves, the next run removes, while a run that still
// holds its hidden files keeps them.
TEST(Interruption, NoHiddenFileOutlivesItsRunWhereFilesHaveNames) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  auto hidden_files = [&volume] {
    std::vector<std::string> hidden;
    for (const std::string& name : list_dir(volume.mount_point)) {
      if (name.starts_with(".tidy_paths-"))
        hidden.push_back(name);
    }
    return hidden;
  };
  auto fill = [&volume] {
    for (const std::string& name : list_dir(volume.mount_point))
      unlink((volume.mount_point + "/" + name).c_str());
    populate(volume.mount_point, 480, 2000, 21);
  };
  fill();
  std::vector<int> hidden_opens =
      opens_naming(volume.mount_point, ".tidy_paths-");
  ASSERT_GT(hidden_opens.size(), 320u) << "fewer hidden files made";
  int hidden_file_open = hidden_opens[320];
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    fill();
    dir_state before = snapshot(volume.mount_point);
    run_options quiet;
    quiet.stdout_path = "/dev/null";
    // The only batch renames nothing before its end: once a hidden file
    // is there, it stays until then. strace ends the run as it opens its
    // 321st, with hundreds of them there, each of which it must know to
    // remove.
    run_result killed = run_tool(volume.mount_point,
                                 signalled_at_open(signal, hidden_file_open));
    EXPECT_EQ(killed.signal, signal);
    volume.wait_for_removed_files();
    invariant_options invariant;
    invariant.signal_allowed = true;
    expect_nothing_lost(before, snapshot(volume.mount_point), killed,
                        invariant);
    if (signal != SIGKILL) {
      EXPECT_TRUE(hidden_files().empty());
      continue;
    }
    ASSERT_GE(hidden_files().size(), 320u);
    // A file of a run still going, held as each run holds its own.
    std::string live = volume.mount_point + "/.tidy_paths-L1ve00";
    write_file(live, "held");
    int holder = open(live.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    run_result second = run_tool(volume.mount_point, quiet);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(hidden_files(), std::vector<std::string>{".tidy_paths-L1ve00"});
    close(holder);
    for (const auto& [name, was] : before) {
      EXPECT_EQ(read_file(volume.mount_point + "/" + name),
                converted(was.content))
          << name;
    }
  }
}

// A signal that comes just as a hidden file is made, before the run has
// noted its name, still finds it: the ending signals wait across the
// making and the noting. strace sends SIGTERM as the open of the first
// hidden file returns; a traced run over the same files says which of the
// run's opens that is.
TEST(Interruption, ASignalAsAHiddenFileIsMadeLeavesNoHiddenFile) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  auto fill = [&volume] {
    for (const std::string& name : list_dir(volume.mount_point))
      unlink((volume.mount_point + "/" + name).c_str());
    populate(volume.mount_point, 12, 3000, 21);
  };
  fill();
  std::vector<int> hidden_opens =
      opens_naming(volume.mount_point, ".tidy_paths-");
  ASSERT_FALSE(hidden_opens.empty()) << "no hidden file made";
  int index = hidden_opens[0];

  fill();
  dir_state before = snapshot(volume.mount_point);
  run_options options = signalled_at_open(SIGTERM, index);
  run_result run = run_tool(volume.mount_point, options);
  EXPECT_EQ(run.signal, SIGTERM);
  volume.wait_for_removed_files();
  expect_whole_and_no_debris(before, volume.mount_point, run);
}

// An interrupted run names, after the library's line, the files that it
// leaves as they were, so that nobody takes them for converted: those of
// its unfinished batch, and the one whose turn it was; the first five,
// then how many more. strace sends SIGTERM as the run opens the file of a
// given turn to load it; a traced run over the same files says in which
// order they are taken and which of the run's opens that is. A second
// ending signal, SIGINT as the handler writes its line (the run's first
// write, with standard output on /dev/null, as the first file is
// loaded), waits for the handler, even where the library, failing to
// start without a display, gave the handler back without the signals
// that it holds; once the handler returns the run ends by the first,
// though the second, sent to the thread as the raised one is, has the
// lower number: the line stands once.
TEST(Interruption, TheRunNamesTheFilesThatItLeavesAsTheyWere) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  auto fill = [&dir] {
    for (int i = 1; i <= 9; ++i)
      write_file(dir.file("f" + std::to_string(i) + ".txt"), "A\\B\n");
  };
  fill();
  // The first open of each file is its loading.
  std::vector<std::string> order;
  std::vector<int> load_index;
  std::istringstream opens(opens_of_a_run(dir.path));
  int index = 0;
  const std::regex loaded(R"re(openat\(AT_FDCWD, "(f\d\.txt)")re");
  std::smatch m;
  for (std::string line; std::getline(opens, line);) {
    if (line.find("openat(") == std::string::npos ||
        line.find(" resumed>") != std::string::npos)
      continue;
    ++index;
    if (std::regex_search(line, m, loaded) &&
        std::find(order.begin(), order.end(), m[1].str()) == order.end()) {
      order.push_back(m[1]);
      load_index.push_back(index);
    }
  }
  ASSERT_EQ(order.size(), 9u) << "not every file was loaded";
  auto names = [&order](std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i)
      list += (i == 0 ? "" : ", ") + order[i];
    return list;
  };
  struct interrupted_case {
    std::size_t turn;  // from 1
    std::string line;
    bool second_signal;
  };
  for (const interrupted_case& c : {
           interrupted_case{1, "1 file left as it was: " + names(1), false},
           interrupted_case{4, "4 files left as they were: " + names(4), false},
           interrupted_case{
               8, "8 files left as they were: " + names(5) + " and 3 more",
               false},
           interrupted_case{1, "1 file left as it was: " + names(1), true},
       }) {
    SCOPED_TRACE("turn " + std::to_string(c.turn) +
                 (c.second_signal ? ", a second signal" : ""));
    fill();
    std::vector<std::string> strace_args = {
        "-e", "trace=openat,write", "-e",
        "inject=openat:signal=SIGTERM:when=" +
            std::to_string(load_index[c.turn - 1])};
    if (c.second_signal) {
      strace_args.insert(strace_args.end(),
                         {"-e", "inject=write:signal=SIGINT:when=1"});
    }
    run_options options = traced(strace_args);
    options.stdout_path = "/dev/null";
    run_result run = run_tool(dir.path, options);
    EXPECT_EQ(run.signal, SIGTERM);
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      if (!line.starts_with("strace: "))
        lines.push_back(line);
    }
    EXPECT_EQ(lines,
              std::vector<std::string>{"tidy_paths: interrupted; " + c.line});
    for (const std::string& name : order)
      EXPECT_EQ(read_file(dir.file(name)), "A\\B\n") << name;
    EXPECT_EQ(list_dir(dir.path).size(), order.size()) << "debris left";
  }
}

// On a file system without unnamed files, a new file that could not take
// its original's place (its rename refused, its batch's syncs failing)
// goes, with its descriptor: with few descriptors allowed and many files,
// one kept open for each would soon leave none to open the next file.
TEST(InjectedFailures, LeaveNoHiddenFileAndNoDescriptorWhereFilesHaveNames) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  for (const char* injection :
       {"inject=rename:error=EIO", "inject=fsync:error=EIO"}) {
    SCOPED_TRACE(injection);
    for (const std::string& name : list_dir(volume.mount_point))
      unlink((volume.mount_point + "/" + name).c_str());
    populate(volume.mount_point, 64, 3000, 4);
    dir_state before = snapshot(volume.mount_point);
    run_options options = traced({"-e", injection});
    options.open_files_limit = 32;
    options.stdout_path = "/dev/null";
    run_result run = run_tool(volume.mount_point, options);
    expect_nothing_lost(before, snapshot(volume.mount_point), run);
    EXPECT_EQ(run.exit_code, 1);
    std::set<std::string> reported;
    for (const auto& [name, was] : before) {
      if (was.content != converted(was.content)) {
        reported.insert("tidy_paths: " + name +
                        ": not rewritten: Input/output error");
      }
    }
    EXPECT_EQ(lines_of(without_summary(run.err,
                                       not_converted_summary(reported.size()))),
              reported);
    EXPECT_EQ(list_dir(volume.mount_point).size(), before.size())
        << "hidden files left";
  }
}

TEST(Durability, AFailedFinalSyncIsReported) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir local;
  fuse_volume volume;
  struct final_case {
    std::string dir;
    std::string injection;  // the final sync, after those of one batch
  };
  // Where a sync of the file system is the barrier, the final sync is the
  // second; elsewhere eight files of twelve change, each synced by itself
  // before the directory is.
  const std::string after_own_syncs = "inject=fsync:error=EIO:when=9";
  std::vector<final_case> cases = {
      {local.path, syncs_whole_file_system(local.path)
                       ? "inject=syncfs:error=EIO:when=2"
                       : after_own_syncs}};
  if (volume.unavailable.empty()) {
    cases.push_back({volume.mount_point, after_own_syncs});
  } else {
    std::printf("not on FUSE: %s\n", volume.unavailable.c_str());
  }
  for (const final_case& c : cases) {
    SCOPED_TRACE(c.dir);
    populate(c.dir, 12, 3000, 2);
    dir_state before = snapshot(c.dir);
    run_result run = run_tool(
        c.dir, traced({"-e", "trace=syncfs,fsync", "-e", c.injection}));
    EXPECT_EQ(run.err,
              "tidy_paths: .: not synced: Input/output error\n"
              "tidy_paths: renames not synced\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(
        run.out.ends_with("\nLower case conversion completed!\n\n" +
                          std::string("Press any key to continue . . . \n")))
        << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    for (const auto& [name, was] : before) {
      EXPECT_EQ(read_file(c.dir + "/" + name), converted(was.content)) << name;
    }
  }
}

// The barrier of a batch fails: where a file's own sync then fails too,
// that file alone is kept and reported; the others are durable and put in
// place.
TEST(Durability, AFailedBarrierKeepsOnlyTheFilesItCouldNotMakeDurable) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  struct barrier_case {
    const char* fsync_fails;  // when strace fails fsync
    std::size_t reported;     // how many files, of the 8 that change
  };
  for (barrier_case c : {barrier_case{"3", 1}, barrier_case{"1+", 8}}) {
    SCOPED_TRACE(c.fsync_fails);
    temp_dir dir;
    populate(dir.path, 12, 3000, 2);
    dir_state before = snapshot(dir.path);
    run_result run = run_tool(
        dir.path,
        traced({"-e", "trace=syncfs,fsync", "-e", "inject=syncfs:error=EIO",
                "-e",
                std::string("inject=fsync:error=EIO:when=") + c.fsync_fails}));
    dir_state after = snapshot(dir.path);
    expect_nothing_lost(before, after, run);
    EXPECT_EQ(run.exit_code, 1);
    std::set<std::string> lines =
        lines_of(without_summary(run.err, not_converted_summary(c.reported)));
    // Where that is a sync of the file system, the final one fails as
    // well, after any file was renamed.
    EXPECT_EQ(lines.erase("tidy_paths: .: not synced: Input/output error"),
              syncs_whole_file_system(dir.path) && c.reported < 8 ? 1u : 0u);
    EXPECT_EQ(lines.size(), c.reported) << run.err;
    for (const auto& [name, was] : before) {
      std::string line =
          "tidy_paths: " + name + ": not rewritten: Input/output error";
      bool kept = after[name].content == was.content;
      bool changes = converted(was.content) != was.content;
      EXPECT_EQ(lines.count(line) == 1, kept && changes) << name;
    }
  }
}

// --- Limits of descriptors.

TEST(Limits, AFewDescriptorsStillConvertEveryFile) {
  temp_dir dir;
  populate(dir.path, 300, 2000, 6);
  dir_state before = snapshot(dir.path);
  run_options options;
  options.open_files_limit = 12;
  options.stdout_path = "/dev/null";
  run_result run = run_tool(dir.path, options);
  expect_nothing_lost(before, snapshot(dir.path), run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const auto& [name, was] : before) {
    EXPECT_EQ(read_file(dir.file(name)), converted(was.content)) << name;
  }
}

// --- 4. Hostile directories.

TEST(HostileDirectory, NothingOutsideChangesAndNothingHangs) {
  temp_dir outer;
  std::string dir = outer.file("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outer.file("elsewhere").c_str(), 0755), 0);
  write_file(outer.file("outside.txt"), "Keep\\Me\n");
  write_file(outer.file("elsewhere/inside.txt"), "Keep\\Me\n");
  ASSERT_EQ(mkfifo((dir + "/fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero.txt").c_str()), 0);
  ASSERT_EQ(symlink("../outside.txt", (dir + "/out.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir + "/dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", (dir + "/dirlink.txt").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/x.txt").c_str(), 0755), 0);
  write_file(dir + "/x.txt/in.txt", "Keep\\Me\n");
  make_unix_socket(dir + "/sock.txt");
  for (const char* name : {"with space.txt", "-dash.txt", "--.txt",
                           "new\nline.txt", "\xE9.txt", "*.txt", "a\\b.txt"}) {
    write_file(dir + "/" + name, "A\\B\n");
  }
  dir_state before = snapshot(dir);
  dir_state outside_before = snapshot(outer.path);
  std::string elsewhere = read_file(outer.file("elsewhere/inside.txt"));

  run_options options;
  options.timeout_seconds = 30;
  run_result run = run_tool(dir, options);
  expect_nothing_lost(before, snapshot(dir), run);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* name : {"with space.txt", "-dash.txt", "--.txt",
                           "new\nline.txt", "\xE9.txt", "*.txt", "a\\b.txt"}) {
    EXPECT_EQ(read_file(dir + "/" + name), "a/b\n") << name;
  }
  EXPECT_EQ(read_file(outer.file("outside.txt")), "Keep\\Me\n");
  EXPECT_EQ(read_file(outer.file("elsewhere/inside.txt")), elsewhere);
  EXPECT_EQ(read_file(dir + "/x.txt/in.txt"), "Keep\\Me\n");
  std::set<std::string> lines = lines_of(run.err);
  for (const char* expected :
       {"tidy_paths: fifo.txt: skipped: not a regular file",
        "tidy_paths: sock.txt: skipped: not a regular file",
        "tidy_paths: zero.txt: skipped: symbolic link",
        "tidy_paths: out.txt: skipped: symbolic link"}) {
    EXPECT_EQ(lines.count(expected), 1u) << expected << "\n" << run.err;
  }
}

// --- 5. Scale and concurrency.

TEST(Concurrency, TwoRunsAtOnceBothFinishAndConvertEverything) {
  temp_dir dir;
  populate(dir.path, 200, 5000, 9);
  dir_state before = snapshot(dir.path);
  run_options quiet;
  quiet.stdout_path = "/dev/null";
  running_tool first = start_tool(dir.path, quiet);
  running_tool second = start_tool(dir.path, quiet);
  run_result one = wait_tool(first);
  run_result two = wait_tool(second);
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(two.exit_code, 0) << two.err;
  dir_state after = snapshot(dir.path);
  for (const auto& [name, was] : before) {
    EXPECT_EQ(after[name].content, converted(was.content)) << name;
  }
  EXPECT_EQ(after.size(), before.size());
}

// A run's sweep removes only the hidden files that no run holds and that
// are older than the run itself: on FUSE a new file has its hidden name a
// moment before its run can lock it, and a run that started before that
// moment may yet be the one making it. The run is stopped as it opens
// its file, after it started and before its sweep, and a hidden file that
// nobody holds appears then.
TEST(Concurrency, TheSweepSparesAHiddenFileYoungerThanTheRun) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  write_file(dir.file("a.txt"), "Gfx\\A.PCX\n");
  write_file(dir.file(".tidy_paths-01d000"), "left by a killed run");
  run_result run = run_stopped_at(
      dir.path, "openat", 1, {"-P", "a.txt"},
      [&dir] { write_file(dir.file(".tidy_paths-y0ung0"), "a live run's"); });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("a.txt")), "gfx/a.pcx\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{".tidy_paths-y0ung0", "a.txt"}));
  EXPECT_EQ(read_file(dir.file(".tidy_paths-y0ung0")), "a live run's");
}

// While another run saves in the directory, which it holds with a shared
// lock, a run sweeps nothing there: the other run's new files, unnamed
// until the moment of their rename, are held by that lock alone. Once
// the other run is gone, the sweep removes what a killed run left.
TEST(Concurrency, NoSweepWhileAnotherRunSavesInTheDirectory) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "Gfx\\A.PCX\n");
  write_file(dir.file(".tidy_paths-01d000"), "left by a killed run");
  int other = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  run_options quiet;
  quiet.stdout_path = "/dev/null";
  run_result run = run_tool(dir.path, quiet);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("a.txt")), "gfx/a.pcx\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{".tidy_paths-01d000", "a.txt"}));
  close(other);
  write_file(dir.file("a.txt"), "Gfx\\A.PCX\n");
  run = run_tool(dir.path, quiet);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

// A directory that another program keeps locked, which no run of this
// program does for longer than its sweep, does not stop the run: it waits
// a moment, then holds each of its new files by itself.
TEST(Concurrency, AnotherProgramsLockOnTheDirectoryIsNotWaitedForLong) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "Gfx\\A.PCX\n");
  int other = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  run_options quiet;
  quiet.stdout_path = "/dev/null";
  quiet.timeout_seconds = 20;
  run_result run = run_tool(dir.path, quiet);
  close(other);
  EXPECT_FALSE(run.timed_out) << "the run waited for the lock";
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.file("a.txt")), "gfx/a.pcx\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

// The processes that work in `tree` or name it on their command line.
std::vector<std::string> processes_within(const std::string& tree) {
  std::vector<std::string> found;
  for (const std::string& pid : list_dir("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string command;
    try {
      command = read_file("/proc/" + pid + "/cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::replace(command.begin(), command.end(), '\0', ' ');
    char cwd[4096];
    ssize_t size =
        readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    std::string dir(cwd, size > 0 ? static_cast<std::size_t>(size) : 0);
    if (command.find(tree) != std::string::npos || dir.starts_with(tree))
      found.push_back(pid + ": " + command);
  }
  return found;
}

// A test on FUSE that is killed, as CTest's time-out kills it, leaves no
// mount, no daemon and no scratch tree. The test runs in a program of its
// own, with its scratch trees in a directory of this test's, under strace,
// which kills it with SIGKILL as it would unmount its volume: with the
// volume mounted, the daemon running and its trees there. Its standard
// output ends once the test and all that kept it are gone.
TEST(Cleanup, AFuseTestKilledMidRunLeavesNothing) {
#ifdef TIDY_PATHS_SANITIZED
  GTEST_SKIP() << "what a killed test leaves is the tests' own doing, the "
                  "same in every build: checked in the build as it is";
#endif
  {
    fuse_volume volume;
    if (!volume.unavailable.empty())
      GTEST_SKIP() << volume.unavailable;
  }
  temp_dir home;
  temp_dir trace;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    setenv("TMPDIR", home.path.c_str(), 1);
    execlp(
        "strace", "strace", "-o", trace.file("calls").c_str(), "-e",
        "trace=umount2", "-e", "inject=umount2:signal=SIGKILL", self.c_str(),
        "--gtest_filter=Concurrency.TwoRunsAtOnceOnAFuseFileSystemBothFinish",
        static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  // To its end: no \1 ever comes.
  std::string said = read_until(output[0], "\1");
  close(output[0]);
  int status;
  waitpid(test, &status, 0);
  EXPECT_NE(read_file(trace.file("calls")).find("+++ killed by SIGKILL"),
            std::string::npos)
      << "the test was not killed as it unmounted:\n"
      << said;
  std::string mounts = read_file("/proc/self/mountinfo");
  EXPECT_EQ(mounts.find(home.path), std::string::npos) << mounts;
  // What the keeper killed may still be on its way out when the output
  // ends: each is waited for, up to a minute, before it counts as left.
  for (const std::string& found : processes_within(home.path)) {
    int process =
        static_cast<int>(syscall(SYS_pidfd_open, std::stoi(found), 0));
    if (process < 0)
      continue;
    pollfd ended = {process, POLLIN, 0};
    poll(&ended, 1, 60000);
    close(process);
  }
  EXPECT_EQ(processes_within(home.path), std::vector<std::string>{});
  EXPECT_EQ(list_dir(home.path), std::vector<std::string>{});
}

// On ntfs-3g a rename over a name removes the name before it links the
// new file there: a run that meets a name at that moment, which another
// run is replacing, looks again, and neither run reports a file missing.
TEST(Concurrency, TwoRunsAtOnceOnAFuseFileSystemBothFinish) {
  fuse_volume volume;
  if (!volume.unavailable.empty())
    GTEST_SKIP() << volume.unavailable;
  run_options quiet;
  quiet.stdout_path = "/dev/null";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& name : list_dir(volume.mount_point))
      unlink((volume.mount_point + "/" + name).c_str());
    for (int i = 0; i < 200; ++i) {
      std::string line = "C:\\GAME\\FILE" + std::to_string(i) + ".DAT\n";
      std::string text;
      for (int k = 0; k < 50; ++k)
        text += line;
      write_file(volume.mount_point + "/f" + std::to_string(i) + ".txt", text);
    }
    dir_state before = snapshot(volume.mount_point);
    running_tool first = start_tool(volume.mount_point, quiet);
    running_tool second = start_tool(volume.mount_point, quiet);
    run_result one = wait_tool(first);
    run_result two = wait_tool(second);
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(two.exit_code, 0) << two.err;
    dir_state after = snapshot(volume.mount_point);
    for (const auto& [name, was] : before)
      EXPECT_EQ(after[name].content, converted(was.content)) << name;
    EXPECT_EQ(after.size(), before.size());
  }
}

// --- 6. Permissions.

TEST(Permissions, ModeOwnerAndGroupAreKept) {
  if (!running_as_root()) {
    GTEST_SKIP() << "only root may give files away";
  }
  temp_dir dir;
  struct kept {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  const kept files[] = {{"a.txt", 0640, 1234, 5678},
                        {"b.txt", 02755, nobody, nobody},
                        {"c.txt", 0600, 0, 0}};
  for (const kept& f : files) {
    write_file(dir.file(f.name), "A\\B\n");
    ASSERT_EQ(chown(dir.file(f.name).c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(chmod(dir.file(f.name).c_str(), f.mode), 0);
  }
  dir_state before = snapshot(dir.path);
  run_result run = run_tool(dir.path);
  expect_nothing_lost(before, snapshot(dir.path), run);
  EXPECT_EQ(run.exit_code, 0);
  for (const kept& f : files) {
    EXPECT_EQ(read_file(dir.file(f.name)), "a/b\n") << f.name;
  }
}

// The search leaves out a file that the runner may not write: each such
// .txt is named with why and how to clear the mark, counted, and left as
// it was, never opened; a twin of its name is its own file, and a dot
// file or another name stays out without a word.
TEST(Permissions, AReadOnlyFileIsNamedAndLeftAsItIs) {
  temp_dir dir;
  for (const char* name : {"ro.txt", "ro.txt\xC0\x80.txt", "rw.txt", ".ro.txt",
                           "ro.cfg", "RO.TXT"}) {
    write_file(dir.file(name), "A\\B\n");
  }
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  for (const char* name : {"ro.txt", ".ro.txt", "ro.cfg", "RO.TXT"})
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0444), 0);
  dir_state before = snapshot(dir.path);
  run_result run = run_tool(dir.path, options);
  invariant_options invariant;
  invariant.as_root = false;
  expect_nothing_lost(before, snapshot(dir.path), run, invariant);
  EXPECT_EQ(run.err,
            "tidy_paths: ro.txt: not converted: read-only (chmod u+w to "
            "convert it)\n"
            "tidy_paths: 1 file not converted: ro.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out.find("Loading File:ro.txt\n"), std::string::npos);
  for (const char* name : {"ro.txt", ".ro.txt", "ro.cfg", "RO.TXT"})
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\n") << name;
  EXPECT_EQ(read_file(dir.file("ro.txt\xC0\x80.txt")), "a/b\n");
  EXPECT_EQ(read_file(dir.file("rw.txt")), "a/b\n");
}

// The search reads the bits of what a link leads to: a link to a file
// that the runner may not write is left out, and is named as skipped, as
// a link to one that it may write is when the run is handed it; so is a
// FIFO that the search leaves out. A link to a directory or to nothing is
// never found, and no concern of the run.
TEST(Permissions, ALinkThatTheSearchLeavesOutIsNamedAsSkipped) {
  temp_dir dir;
  write_file(dir.file("ro"), "A\\B\n");
  write_file(dir.file("rw"), "A\\B\n");
  ASSERT_EQ(mkdir(dir.file("sub.txt").c_str(), 0755), 0);
  ASSERT_EQ(symlink("ro", dir.file("to_ro.txt").c_str()), 0);
  ASSERT_EQ(symlink("rw", dir.file("to_rw.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub.txt", dir.file("to_dir.txt").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("to_nothing.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.txt").c_str(), 0644), 0);
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  for (const char* name : {"ro", "fifo.txt"})
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0444), 0);
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(lines_of(run.err),
            (std::set<std::string>{
                "tidy_paths: fifo.txt: skipped: not a regular file",
                "tidy_paths: to_ro.txt: skipped: symbolic link",
                "tidy_paths: to_rw.txt: skipped: symbolic link"}))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3) << run.err;
  EXPECT_EQ(run.exit_code, 0);
  for (const char* name : {"ro", "rw"})
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\n") << name;
}

// A file that loses its write permission while the run goes on, before
// the search reaches it, is left out by the search: it is named all the
// same, never left unconverted without a word. The run's commentary goes
// to a pipe that is not read until the first file is loaded, so that the
// run waits there while every file is made read-only.
TEST(Permissions, AFileMadeReadOnlyDuringTheRunIsNamed) {
  temp_dir dir;
  const std::string text = std::string(2000, 'x') + " A\\B\n";
  constexpr int files = 200;
  for (int i = 0; i < files; ++i)
    write_file(dir.file("f" + std::to_string(i) + ".txt"), text);
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  options.stdout_fd = pipe_ends[1];
  running_tool running = start_tool(dir.path, options);
  close(pipe_ends[1]);
  read_until(pipe_ends[0], "Loading File:");
  for (int i = 0; i < files; ++i)
    chmod(dir.file("f" + std::to_string(i) + ".txt").c_str(), 0444);
  char rest[4096];
  while (read(pipe_ends[0], rest, sizeof rest) > 0) {
  }
  close(pipe_ends[0]);
  run_result run = wait_tool(running);
  int left = 0;
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    if (read_file(dir.file(name)) == text) {
      ++left;
      EXPECT_NE(run.err.find("tidy_paths: " + name + ": "), std::string::npos)
          << name << " was left without a word";
    }
  }
  EXPECT_GT(left, 0) << "the run did not wait for its reader";
  EXPECT_EQ(run.exit_code, 1) << run.err;
}

// Another user's file, or one whose ACL does not let the runner write it,
// is left out by the search too, and named; so is one whose ACL lets the
// runner write it, whose owner no new file could keep (the search decides
// by the permission bits alone). One that the search hands over is
// reported once, as it fails.
TEST(Permissions, AnotherUsersFileIsNamedAndLeftAsItIs) {
  if (!running_as_root())
    GTEST_SKIP() << "only root may give a file to another user";
  temp_dir dir;
  const char* const theirs[] = {"theirs.txt", "acl.txt", "granted.txt",
                                "open.txt"};
  for (const char* name : theirs)
    write_file(dir.file(name), "A\\B\n");
  write_file(dir.file("mine.txt"), "A\\B\n");
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  for (const char* name : theirs)
    ASSERT_EQ(chown(dir.file(name).c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(dir.file("theirs.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.file("open.txt").c_str(), 0666), 0);
  for (const auto& [name, text] :
       {std::pair{"acl.txt", "u::rw-,u:65534:r--,g::r--,m::rw-,o::r--"},
        std::pair{"granted.txt", "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--"}}) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr);
    int set = acl_set_file(dir.file(name).c_str(), ACL_TYPE_ACCESS, acl);
    int error = errno;
    acl_free(acl);
    if (set != 0 && error == ENOTSUP)
      GTEST_SKIP() << "no ACLs on the file system of " << dir.path;
    ASSERT_EQ(set, 0) << std::strerror(error);
  }
  dir_state before = snapshot(dir.path);
  run_result run = run_tool(dir.path, options);
  invariant_options invariant;
  invariant.as_root = false;
  expect_nothing_lost(before, snapshot(dir.path), run, invariant);
  EXPECT_EQ(
      lines_of(without_summary(run.err, not_converted_summary(4))),
      (std::set<std::string>{
          "tidy_paths: theirs.txt: not converted: not writable by you",
          "tidy_paths: acl.txt: not converted: not writable by you",
          "tidy_paths: granted.txt: not converted: its owner cannot be kept",
          "tidy_paths: open.txt: not rewritten: its owner cannot be kept"}))
      << run.err;
  EXPECT_EQ(run.exit_code, 1);
  for (const char* name : theirs)
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\n") << name;
  EXPECT_EQ(read_file(dir.file("mine.txt")), "a/b\n");
}

// On a read-only mount a file that the search leaves out is named with
// the system's reason, and one that it hands over fails as it is saved.
TEST(Permissions, AFileOnAReadOnlyMountIsNamedWithTheSystemsReason) {
  if (!running_as_root())
    GTEST_SKIP() << "only root may mount";
  temp_dir dir;
  for (const char* name : {"ro.txt", "rw.txt", "tidy.txt"})
    write_file(dir.file(name), "A\\B\n");
  write_file(dir.file("tidy.txt"), "a/b\n");
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  ASSERT_EQ(chmod(dir.file("ro.txt").c_str(), 0444), 0);
  temp_dir view;
  undo_mount_if_killed(view.path);
  if (mount(dir.path.c_str(), view.path.c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    mount_undone(view.path);
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  struct unmount {
    const std::string& path;
    ~unmount() {
      umount2(path.c_str(), MNT_DETACH);
      mount_undone(path);
    }
  } unmount_view{view.path};
  ASSERT_EQ(mount(nullptr, view.path.c_str(), nullptr,
                  MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0)
      << std::strerror(errno);
  run_result run = run_tool(view.path, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(lines_of(without_summary(run.err, not_converted_summary(2))),
            (std::set<std::string>{
                "tidy_paths: ro.txt: not converted: Read-only file system",
                "tidy_paths: rw.txt: not rewritten: Read-only file system"}))
      << run.err;
  EXPECT_EQ(run.exit_code, 1);
  for (const char* name : {"ro.txt", "rw.txt"})
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\n") << name;
}

// The directory changes while the run is in a batch: it gets another
// group with set-group-ID, an inode flag that its new files inherit, or a
// default ACL with a named user. The new files made after that get what
// the directory gives now, and must still take only what their originals
// have. The run is stopped as it writes its fifth new file.
TEST(Permissions, ADirectoryChangedDuringTheRunChangesNoFile) {
  if (!running_as_root())
    GTEST_SKIP() << "only root may give the directory any group";
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  struct change_case {
    std::string what;
    std::function<bool(const std::string&)> change;
  };
  const std::vector<change_case> cases = {
      {"its group, set-group-ID",
       [](const std::string& dir) {
         return chown(dir.c_str(), -1, nobody) == 0 &&
                chmod(dir.c_str(), 02755) == 0;
       }},
      {"its inode flags, no access time",
       [](const std::string& dir) {
         long flags = inode_flags(dir);
         return flags >= 0 && set_inode_flags(dir, flags | FS_NOATIME_FL);
       }},
      {"a default ACL",
       [](const std::string& dir) {
         acl_t acl = acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
         bool set = acl != nullptr &&
                    acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
         acl_free(acl);
         return set;
       }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (int i = 0; i < 20; ++i) {
      std::string name = dir.file("f" + std::to_string(i) + ".txt");
      write_file(name, "Gfx\\F" + std::to_string(i) + ".PCX\n");
      ASSERT_EQ(chmod(name.c_str(), i % 2 == 0 ? 0644 : 0600), 0);
    }
    dir_state before = snapshot(dir.path);
    std::map<std::string, long> flags;
    for (const auto& [name, was] : before)
      flags[name] = inode_flags(dir.file(name));
    bool changed = false;
    run_result run = run_stopped_at(dir.path, "write", 5, {},
                                    [&] { changed = c.change(dir.path); });
    if (!changed)
      GTEST_SKIP() << c.what << " cannot be given to " << dir.path;
    expect_nothing_lost(before, snapshot(dir.path), run);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const auto& [name, was] : before) {
      EXPECT_EQ(read_file(dir.file(name)), converted(was.content)) << name;
      EXPECT_EQ(inode_flags(dir.file(name)), flags[name]) << name;
    }
  }
}

}  // namespace
