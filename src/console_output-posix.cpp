// The console on POSIX systems, which have no PAUSE command.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console_output.h"

namespace {

// Waits for one key press on the terminal that is standard input, as the
// PAUSE of a Windows console would, leaving the terminal as it was. Its
// own failures, such as a closed standard output, are of no interest.
//
// The prompt, the script's $2, goes to standard output, and to the
// terminal that is read as well where standard output is not that
// terminal (a log), so that the person who is waited for sees it; whether
// standard output is that terminal is told as the script's $1 ("same"),
// for the script cannot ask it through descriptor 1, which inside $( ) is
// the pipe of the substitution, nor through a copy of it, whose number a
// library loaded into the shell (a preloaded one, with a thread) may be
// opening. The key is read by a dd in the background, which the shell
// waits for with `wait`: that is the one wait that a trapped signal ends
// at once. The trap notes the signal and ends the reader once it has been
// started, so that a signal that comes just before `wait` does not leave
// it waiting for a key; the script then goes on along its one way out,
// which ends the reader (that ignores INT and QUIT, as every background
// command of a script does), restores the terminal and ends the line
// once, whenever the signal comes (HUP, INT, QUIT, TERM): a trap that did
// all this itself could come while that way out was being taken, and end
// the line a second time. The reader is ended with SIGKILL, for a TERM
// that comes while the shell's child is still becoming dd is lost with
// the shell's own handler. The trap is set before the prompt shows, so
// that a key that ends the run as soon as it is seen (while the settings
// are saved) still gets its line end; a save that such a key ended is no
// settings, and the wait is not begun. After a stop, when the shell that
// stopped the run has set the terminal back to reading lines, it is put
// back into reading a single key, but not once the key is read: the
// restore, which a second Ctrl-C or a quit key would otherwise end
// halfway, ignores them, and a stop while it runs leaves it to finish. A
// background command of a script reads /dev/null unless told otherwise:
// it reads the terminal through a copy of its descriptor. A standard
// output whose reader is gone (| head -c 10) takes nothing, but does not
// end the pause: the prompt still shows on the terminal, and the key is
// still waited for.
const char pause_prompt[] = "Press any key to continue . . . ";
const char pause_command[] =
    "exec 2>/dev/null\n"
    "trap '' PIPE\n"
    "ended=\n"
    "reader=\n"
    "trap 'ended=130; [ -z \"$reader\" ] || kill -KILL $reader' HUP INT QUIT "
    "TERM\n"
    "also=\n"
    "[ \"$1\" = same ] || also=$(tty)\n"
    "say() {\n"
    "  printf '%s' \"$1\"\n"
    "  [ -z \"$also\" ] || printf '%s' \"$1\" >\"$also\"\n"
    "}\n"
    "say \"$2\"\n"
    "saved=\n"
    "[ -n \"$ended\" ] || saved=$(stty -g)\n"
    "if [ -n \"$saved\" ] && [ -z \"$ended\" ]; then\n"
    "  trap 'stty -icanon -echo min 1 time 0' CONT\n"
    "  stty -icanon -echo min 1 time 0\n"
    "  exec 3<&0\n"
    "  dd bs=1 count=1 <&3 >/dev/null 2>&1 &\n"
    "  reader=$!\n"
    "  while [ -z \"$ended\" ] && ! wait $reader && kill -0 $reader; do :; "
    "done\n"
    "  [ -z \"$ended\" ] || { kill -KILL $reader; wait $reader; }\n"
    "  reader=\n"
    "  trap '' INT QUIT\n"
    "  trap - CONT\n"
    "  stty \"$saved\"\n"
    "fi\n"
    "say \"\n\"\n"
    "[ -z \"$ended\" ] || exit $ended\n";

// A descriptor from 0 to 2 that was closed at start would be handed out
// by the next open, and the text meant for it would land in that file.
// A closed standard output stays unusable, so that writing to it fails
// and is reported rather than silently going nowhere.
void occupy_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
    int opened = open("/dev/null", flags);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The limit of descriptors that the run was started with, which saving
// raises for its batches of new files: the pause's commands get this one
// back, as any program started from the run's shell would have it (a
// soft limit above 1,024 breaks programs that use select).
struct rlimit descriptors_at_start;
bool descriptors_known = false;

}  // namespace

void write_out(console_output& out, const char* data, std::size_t size) {
  while (size > 0 && out.error == 0) {
    ssize_t written = write(out.fd, data, size);
    if (written < 0) {
      if (errno != EINTR)
        out.error = errno;
      continue;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_out_as_written(console_output& out, const char* data,
                          std::size_t size) {
  write_out(out, data, size);
}

bool discards_output(int fd) {
  // A standard output that was closed at start is /dev/null too, but open
  // for reading only: writing to it fails, and that is reported.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
    return false;
  struct stat out;
  struct stat null;
  return fstat(fd, &out) == 0 && S_ISCHR(out.st_mode) &&
         stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         out.st_rdev == null.st_rdev && out.st_ino == null.st_ino &&
         out.st_dev == null.st_dev;
}

bool has_console_of_its_own() {
  // A terminal is the user's own, and stays after the program.
  return false;
}

bool answer_waits_for_key() {
  return has_console_of_its_own();
}

console_settings prepare_console() {
  occupy_closed_standard_descriptors();
  // A reader that goes away, such as head, must not end the run halfway:
  // the commentary stops with a failed write, which is reported at the
  // end, and every file is still converted.
  std::signal(SIGPIPE, SIG_IGN);
  descriptors_known = getrlimit(RLIMIT_NOFILE, &descriptors_at_start) == 0;
  return {};
}

namespace {

// The shell of the pause, while the run waits for it: the signals that
// end the run are passed on to it, so that it ends its reader and gives
// the terminal back before the run ends. The library has a thread of its
// own, which may take the signal before the shell's number is known: the
// signal is noted first and the number read after it, and the number set
// first and the note read after it, so that one side or the other passes
// it on (a second time changes nothing).
std::atomic<pid_t> pause_shell{0};
std::atomic<int> pause_ended_by{0};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

void pass_on_to_pause_shell(int signal) {
  pause_ended_by = signal;
  if (pid_t shell = pause_shell; shell > 0)
    kill(shell, signal);
}

// The ending signals that are not the terminal's own keys: those reach
// the shell itself, and the run ignores them while it waits, as
// system(3) does.
constexpr int passed_on_signals[] = {SIGHUP, SIGTERM};
constexpr int ignored_signals[] = {SIGINT, SIGQUIT};

// Whether standard output is the terminal that standard input is.
bool output_is_input_terminal() {
  struct stat in;
  struct stat out;
  return isatty(STDIN_FILENO) && fstat(STDIN_FILENO, &in) == 0 &&
         fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) &&
         out.st_rdev == in.st_rdev;
}

[[noreturn]] void become_pause_shell(pid_t run) {
#ifdef __linux__
  // A run killed outright (SIGKILL) cannot pass anything on: the kernel
  // tells the shell instead, which then ends as it does on SIGTERM.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != run)
    _exit(127);
#else
  (void)run;
#endif
  // A signal ignored when a shell starts cannot be trapped.
  for (int signal : ignored_signals)
    std::signal(signal, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  if (descriptors_known)
    setrlimit(RLIMIT_NOFILE, &descriptors_at_start);
  char shell[] = "sh";
  char dash_c[] = "-c";
  char same[] = "same";
  char other[] = "other";
  char* argv[] = {shell,
                  dash_c,
                  const_cast<char*>(pause_command),
                  shell,
                  output_is_input_terminal() ? same : other,
                  const_cast<char*>(pause_prompt),
                  nullptr};
  execve("/bin/sh", argv, environ);
  _exit(127);
}

// The terminal as it was before the pause, for a shell that a signal it
// does not trap (SIGKILL) ends before it can give it back: the run gives
// it back itself, unless it is no longer the terminal's foreground, where
// that would stop it.
struct terminal_before_pause {
  bool saved = false;
  struct termios settings;
};

terminal_before_pause save_terminal() {
  terminal_before_pause before;
  before.saved =
      isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before.settings) == 0;
  return before;
}

void restore_terminal(const terminal_before_pause& before) {
  if (before.saved && tcgetpgrp(STDIN_FILENO) == getpgrp())
    tcsetattr(STDIN_FILENO, TCSANOW, &before.settings);
}

// A reader of the key whose shell was killed would go on reading the
// terminal, and take the next program's key. On Linux the run is made
// the reaper of the shell's orphans while it waits, so that the reader
// becomes its child, which it then ends: only a child that it did not
// have before the pause, for a program that execs the run (exec
// tidy_paths in a script) hands it the children it had.
std::vector<pid_t> children_of_run() {
  std::vector<pid_t> children;
#ifdef __linux__
  std::ifstream listed("/proc/self/task/" + std::to_string(getpid()) +
                       "/children");
  for (pid_t child; listed >> child;)
    children.push_back(child);
#endif
  return children;
}

// Whether the run was a reaper of orphans already, which it stays.
int reaper_before = 0;

std::vector<pid_t> start_adopting_orphans() {
#ifdef __linux__
  if (prctl(PR_GET_CHILD_SUBREAPER, &reaper_before) != 0)
    reaper_before = 0;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  return children_of_run();
}

void end_adopted_orphans(const std::vector<pid_t>& before, bool shell_killed) {
#ifdef __linux__
  // A shell that ended by its own way out has ended its reader.
  std::vector<pid_t> now = shell_killed ? children_of_run() : before;
  for (pid_t child : now) {
    if (std::find(before.begin(), before.end(), child) != before.end())
      continue;
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, reaper_before);
#else
  (void)before;
  (void)shell_killed;
#endif
}

}  // namespace

void pause_for_key(const console_settings&) {
  // With no terminal to read a key from, the script would only write its
  // prompt and the line end: they are written here, without starting a
  // shell for them.
  if (!isatty(STDIN_FILENO)) {
    console_output out(STDOUT_FILENO, 0);
    std::string line = std::string(pause_prompt) + '\n';
    write_out(out, line.data(), line.size());
    return;
  }
  // The shell is the run's own child rather than system(3)'s, so that a
  // signal that ends the run while it waits ends the shell first.
  struct sigaction pass_on = {};
  pass_on.sa_handler = pass_on_to_pause_shell;
  sigemptyset(&pass_on.sa_mask);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction waited = {};
  waited.sa_handler = SIG_DFL;
  sigemptyset(&waited.sa_mask);
  struct sigaction before[4], child_before;
  int changed = 0;
  // A signal that the run was started to ignore, as nohup ignores
  // SIGHUP, is ignored by the shell too and goes on being so.
  for (int signal : passed_on_signals) {
    sigaction(signal, nullptr, &before[changed]);
    if (before[changed++].sa_handler != SIG_IGN)
      sigaction(signal, &pass_on, nullptr);
  }
  for (int signal : ignored_signals)
    sigaction(signal, &ignore, &before[changed++]);
  // An inherited SIG_IGN would reap the shell before it could be waited.
  sigaction(SIGCHLD, &waited, &child_before);
  pid_t run = getpid();
  const terminal_before_pause terminal = save_terminal();
  const std::vector<pid_t> children = start_adopting_orphans();
  bool shell_killed = false;
  pid_t shell = fork();
  if (shell == 0)
    become_pause_shell(run);
  if (shell > 0) {
    pause_shell = shell;
    if (int signal = pause_ended_by)
      kill(shell, signal);
    int status = 0;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    shell_killed = WIFSIGNALED(status);
    if (shell_killed)
      restore_terminal(terminal);
  }
  end_adopted_orphans(children, shell_killed);
  pause_shell = 0;
  changed = 0;
  for (int signal : passed_on_signals)
    sigaction(signal, &before[changed++], nullptr);
  for (int signal : ignored_signals)
    sigaction(signal, &before[changed++], nullptr);
  sigaction(SIGCHLD, &child_before, nullptr);
  // Ended by the signal, now that the terminal is as it was.
  if (int signal = pause_ended_by) {
    std::signal(signal, SIG_DFL);
    raise(signal);
  }
}
