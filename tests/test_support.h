// Helpers shared by the tests: scratch directories, file contents, and
// running the built tool as a user would; the diagnostics notation comes
// with the model of the passes.
#ifndef TIDY_PATHS_TEST_SUPPORT_H_
#define TIDY_PATHS_TEST_SUPPORT_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "path_case_model.h"

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds:
// by its destructor, or, where the test process ends before that, by a
// process of the test's own that outlives it, after it has ended what
// still works in the directory with SIGKILL.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// A mount at `path`, made by the test, to be detached if the test process
// ends before it undoes it; and that it has undone it.
void undo_mount_if_killed(const std::string& path);
void mount_undone(const std::string& path);

// In a child that the test starts, before it becomes another program:
// `signal` is sent to it once the test is gone (as a killed test leaves
// it). A change of user clears it: it is set after that.
void die_with_the_test(int signal);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The inode flags of a file or directory (chattr), or -1 where it has
// none to show; and setting them, false where that fails.
long inode_flags(const std::string& path);
bool set_inode_flags(const std::string& path, long flags);

// Reads `fd` until what has come holds `text`, or it ends; returns what
// came.
std::string read_until(int fd, const std::string& text);

// A command line given to the tool and what it must answer, for the
// tables of both programs' tests; shown by its arguments.
struct arguments_case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
};

inline void PrintTo(const arguments_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.args);
}

// Binds a Unix socket at `path`, leaving the entry behind.
void make_unix_socket(const std::string& path);

// The names in a directory, hidden ones included, sorted.
std::vector<std::string> list_dir(const std::string& path);

struct run_options {
  std::vector<std::string> args;    // after the program's name
  std::vector<std::string> prefix;  // a wrapper such as fiu-run
  std::string tool;                 // another program than the built one
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  rlim_t open_files_limit = RLIM_INFINITY;
  bool ignore_sigxfsz = false;
  std::string stdout_path;  // instead of a capture file, e.g. /dev/full
  std::string stderr_path;  // the same for standard error
  int stdout_fd = -1;       // instead of either, e.g. a pipe's end
  int stdin_fd = -1;        // instead of /dev/null, e.g. a pipe's end
  bool close_stdout = false;
  uid_t uid = static_cast<uid_t>(-1);    // run as this user and group
  std::vector<std::string> environment;  // NAME=VALUE, set in the run
  int timeout_seconds = 60;
  // A copy of the tool that the user of `uid` can execute, when the built
  // one lies where that user may not enter.
  std::shared_ptr<temp_dir> tool_copy;
  // Why the run as `uid` cannot be arranged here; empty when it can.
  std::string unavailable;
  // Whether the `prefix` leaves standard error to the tool alone, whose
  // every line is then checked against the forms a run may write.
  bool prefix_writes_no_errors = false;
};

struct run_result {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
};

// Fails the test for each line of a run's standard error that is none of
// the forms a run may write.
void expect_known_diagnostics(const std::string& err);

// Where the built tidy_paths is.
const char* tool_path();

// Becomes the built tidy_paths, under its emulator where it has one, in a
// child that has set up its own descriptors; exits with 127 on failure.
[[noreturn]] void exec_built_tool();

// Runs the built tidy_paths in `dir`, standard input from /dev/null.
run_result run_tool(const std::string& dir, const run_options& options = {});

// The same in two steps, for a test that acts while the run goes on.
struct running_tool {
  pid_t pid = -1;
  std::unique_ptr<temp_dir> capture;  // standard output and error
  int timeout_seconds = 60;
  std::chrono::steady_clock::time_point started;
  bool check_errors = true;  // standard error is the tool's alone
};
running_tool start_tool(const std::string& dir,
                        const run_options& options = {});
run_result wait_tool(running_tool& run);

// An X server of the test's own (Xvfb), on a display that it picks as
// free, stopped with the object. `name` is empty when none could start.
struct virtual_display {
  virtual_display();
  ~virtual_display();
  virtual_display(const virtual_display&) = delete;
  virtual_display& operator=(const virtual_display&) = delete;

  std::string name;  // such as ":90"
  pid_t server = -1;
};

// The user unprivileged runs switch to, when the tests run as root.
constexpr uid_t nobody = 65534;
bool running_as_root();

// Whether the tool is a cross-built one, run under QEMU's user mode.
bool running_emulated();

// What /proc says of `pid`: its state letter (T when stopped, Z once it
// has ended), 0 when it cannot be read.
char process_state(pid_t pid);

// Options for a run as an unprivileged user when the tests have root, so
// that permissions are enforced; the directory and its entries are handed
// to that user, who runs a copy of the tool of its own. Without root, the
// run is the tests' own user's. Where that user cannot reach the
// directory, `unavailable` says why, and the test is to be skipped.
run_options unprivileged(const temp_dir& dir);

// Whether strace can trace a child here: it may be missing, or ptrace
// forbidden.
bool strace_usable();
// Why not, for the test's skip.
const char* why_strace_cannot_trace();

// Why fiu's preloaded library cannot fail the tool's calls here, or
// nullptr where it can.
const char* why_fiu_cannot_inject();

// Why the tool cannot be run with an address space smaller than a file,
// or nullptr where it can.
const char* why_no_small_address_space();

// Options for a run under strace with these arguments (such as an
// injected failure or delay), which traces the tool and its children.
run_options traced(const std::vector<std::string>& strace_args);

// Waits until the file at `path` contains `text`; false after `seconds`.
bool wait_for_text(const std::string& path, const std::string& text,
                   int seconds = 30);

// The lines of a text, without their line feeds.
std::set<std::string> lines_of(const std::string& text);

// A run's standard error without its last line, where that line starts
// with `summary` (for a summary whose names come in the search's order);
// otherwise all of it, which then differs from what the test expects.
std::string without_summary(const std::string& err, const std::string& summary);

// How the summary of a run that left `count` files unconverted starts.
std::string not_converted_summary(std::size_t count);

// How often a run's standard output names each file in a loading line.
std::map<std::string, int> loaded_files(const std::string& out);

// Standard output of a whole run, from the text of its turns.
std::string expected_run_output(const std::string& turns);

// Standard output of one file's turn.
std::string expected_turn(const std::string& name, const std::string& loaded,
                          const std::string& diagnostic_codes);

#endif  // TIDY_PATHS_TEST_SUPPORT_H_
