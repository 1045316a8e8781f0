// The run's signals on POSIX systems. Everything that a handler reads is
// complete before it is marked ready, and every handler makes only
// async-signal-safe calls.
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "diagnostics.h"
#include "signals.h"

namespace {

constexpr int ending_signal_numbers[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : ending_signal_numbers)
    sigaddset(&ending, signal);
  return ending;
}

// What each ending signal did when the run started, which it does again
// once the handler is done, and what the run set it to: its handler, or
// the same where it was ignored.
struct sigaction at_start[NSIG];
struct sigaction set_by_run[NSIG];
// Whether the library replaced the handler of a signal, and is up: then
// the handler says what the library's would have.
volatile std::sig_atomic_t library_line[NSIG];

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// A line built in place, as a handler may: what does not fit is cut.
struct line_buffer {
  char bytes[2048];
  std::size_t size = 0;

  void add(std::string_view text) {
    std::size_t room = sizeof bytes - 1 - size;
    std::size_t taken = text.size() < room ? text.size() : room;
    std::memcpy(bytes + size, text.data(), taken);
    size += taken;
  }

  void add_number(unsigned long value) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0)
      add(std::string_view(&digits[--count], 1));
  }

  void write_line(int fd) {
    bytes[size++] = '\n';
    for (std::size_t written = 0; written < size;) {
      ssize_t put = write(fd, bytes + written, size - written);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return;
      written += static_cast<std::size_t>(put);
    }
  }
};

// Adds `form` with its number placeholder ("<count>", "<number>") as
// `number` and its names placeholder ("<names>", "<name>") as what
// `add_names` adds.
template <typename Names>
void add_form(line_buffer& line, std::string_view form, unsigned long number,
              Names add_names) {
  while (!form.empty()) {
    std::size_t at = form.find('<');
    line.add(form.substr(0, at));
    if (at == std::string_view::npos)
      return;
    std::size_t end = form.find('>', at);
    std::string_view placeholder = form.substr(at, end + 1 - at);
    if (placeholder.starts_with("<name"))
      add_names(line);
    else
      line.add_number(number);
    form.remove_prefix(end + 1);
  }
}

// --- The hidden names of new files, in slots that the handler may read
// at any moment: a slot's name is complete before it is marked used. The
// look for a free slot starts after the one taken last, so that a batch
// whose new files all have names takes each slot at the first try.

// As many as a batch may have new files.
constexpr std::size_t hidden_slot_count = 4096;

struct hidden_slot {
  std::atomic<bool> used{false};
  char name[64];
};
hidden_slot hidden_slots[hidden_slot_count];
std::size_t next_slot = 0;

void remove_hidden_files() {
  for (const hidden_slot& slot : hidden_slots) {
    if (slot.used)
      unlink(slot.name);
  }
}

// --- The files that an ending signal leaves as they were: the first few
// of the unfinished batch, how many it has, and the one in turn, which
// counts only while it has not joined the batch (its place in the batch,
// `turn_place`, is still free).

struct file_name {
  char bytes[256];
};
file_name batch_names[names_in_summary];
std::atomic<int> batch_count{0};
file_name turn_name;
std::atomic<bool> turn_noted{false};
std::atomic<int> turn_place{0};

void copy_name(file_name& into, const std::string& name) {
  std::size_t size =
      name.size() < sizeof into.bytes - 1 ? name.size() : sizeof into.bytes - 1;
  std::memcpy(into.bytes, name.data(), size);
  into.bytes[size] = '\0';
}

// "tidy_paths: interrupted; 3 files left as they were: a.txt, b.txt,
// c.txt", with the first few names only, then " and 2 more".
void write_files_left() {
  const int in_batch = batch_count;
  const bool turn = turn_noted && turn_place >= in_batch;
  const unsigned long count = static_cast<unsigned long>(in_batch) + turn;
  if (count == 0)
    return;
  const std::size_t named =
      static_cast<std::size_t>(in_batch) < names_in_summary
          ? static_cast<std::size_t>(in_batch)
          : names_in_summary;
  auto add_names = [&](line_buffer& line) {
    std::size_t shown = 0;
    for (; shown < named; ++shown) {
      if (shown != 0)
        line.add(", ");
      line.add(batch_names[shown].bytes);
    }
    if (turn && shown < names_in_summary) {
      if (shown++ != 0)
        line.add(", ");
      line.add(turn_name.bytes);
    }
    if (count > shown)
      add_form(line, summary_more, count - shown, [](line_buffer&) {});
  };
  line_buffer line;
  line.add("tidy_paths: ");
  add_form(line, count == 1 ? interrupted_one_file : interrupted_files, count,
           add_names);
  line.write_line(STDERR_FILENO);
}

// --- The pause's line and terminal.

enum : int { line_open, line_ending, line_ended };
struct line_target {
  std::atomic<int> fd{-1};
  std::atomic<bool> terminal{false};
  std::atomic<int> state{line_ended};
};
line_target line_targets[2];

void write_line_end(int fd) {
  while (write(fd, "\n", 1) < 0 && errno == EINTR) {
  }
}

bool in_foreground();

// In a handler: the line end that the run has not written, or was
// writing when the signal came (a write that the signal cut short wrote
// nothing of its one byte), is written here; but not on a terminal whose
// foreground is another job, whose shell ended the line when the run was
// stopped.
void end_open_line_now() {
  for (line_target& target : line_targets) {
    if (target.state.exchange(line_ended) != line_ended &&
        (!target.terminal || in_foreground())) {
      write_line_end(target.fd);
    }
  }
}

struct termios terminal_before;
struct termios terminal_single_keys;
std::atomic<bool> keys_wanted{false};
std::atomic<bool> terminal_held{false};
struct sigaction stop_before;
struct sigaction continue_before;
struct sigaction stop_action;

// Whether the run is the terminal's foreground, where it may set the
// terminal: in the background, that would raise SIGTTOU, which stops it.
bool in_foreground() {
  return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Gives the terminal its settings back, if the pause holds it.
void return_terminal() {
  if (terminal_held.exchange(false) && in_foreground())
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

// Switches the terminal to single keys while the pause wants them, in
// the foreground. Where the pause gives the terminal back meanwhile (on
// another thread) the settings go back after: the last to be set is
// theirs either way.
void switch_to_single_keys() {
  if (!keys_wanted || !in_foreground())
    return;
  terminal_held = true;
  tcsetattr(STDIN_FILENO, TCSANOW, &terminal_single_keys);
  if (!keys_wanted)
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before);
}

// Ctrl-Z: the terminal as it was for the shell, then the stop itself;
// back at work, the handler is in place again.
void stop_with_terminal_given_back(int) {
  int saved_errno = errno;
  return_terminal();
  struct sigaction stop = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  raise(SIGTSTP);
  sigaction(SIGTSTP, &stop_action, nullptr);
  errno = saved_errno;
}

// A continuation in the foreground (fg) takes single keys again, without
// a second prompt; one in the background (bg, kill %1) touches nothing.
void continue_with_single_keys(int) {
  int saved_errno = errno;
  switch_to_single_keys();
  errno = saved_errno;
}

// --- The one handler of the ending signals.

void write_library_line(int signal) {
  line_buffer line;
  add_form(line, library_signal_line, static_cast<unsigned long>(signal),
           [](line_buffer&) {});
  line.write_line(STDERR_FILENO);
}

// Set once the handler is under way: the run ends by the signal that it
// raises, which waits until the handler returns.
volatile std::sig_atomic_t run_ending = 0;

void end_run(int signal) {
  // Another ending signal that waited for the handler (one sent to this
  // thread alone, as the raised one is, with a lower number) comes first
  // once it returns: the raised signal, next, ends the run.
  if (run_ending)
    return;
  run_ending = 1;
  remove_hidden_files();
  keys_wanted = false;
  return_terminal();
  end_open_line_now();
  if (library_line[signal])
    write_library_line(signal);
  write_files_left();
  sigaction(signal, &at_start[signal], nullptr);
  // Held until the handler returns, and then ends the run.
  raise(signal);
}

// The signals that wait while a handler works: the ending ones, and
// those of the terminal's job control, so that none stops the run in the
// middle of it; SIGTTOU also lets it end the line on the terminal from
// the background.
sigset_t held_in_handlers() {
  sigset_t held = ending_signals();
  for (int signal : {SIGTSTP, SIGCONT, SIGTTOU})
    sigaddset(&held, signal);
  return held;
}

static_assert(std::atomic<bool>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

}  // namespace

void start_run_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction ending = {};
  ending.sa_handler = end_run;
  ending.sa_flags = SA_RESTART;
  ending.sa_mask = held_in_handlers();
  for (int signal : ending_signal_numbers) {
    if (sigaction(signal, nullptr, &at_start[signal]) != 0)
      continue;
    // Ignored, as under nohup or as a script's background command, it
    // stays so.
    set_by_run[signal] =
        is_ignored(at_start[signal]) ? at_start[signal] : ending;
    sigaction(signal, &set_by_run[signal], nullptr);
  }
}

void hold_ending_signals(bool hold) {
  static sigset_t before;
  if (!hold) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  sigset_t ending = ending_signals();
  sigprocmask(SIG_BLOCK, &ending, &before);
}

ending_signals_held::ending_signals_held() {
  sigset_t ending = ending_signals();
  sigprocmask(SIG_BLOCK, &ending, &before_);
}

ending_signals_held::~ending_signals_held() {
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void take_back_ending_signals(bool library_started) {
  for (int signal : ending_signal_numbers) {
    struct sigaction now;
    if (sigaction(signal, nullptr, &now) != 0)
      continue;
    const bool replaced = (now.sa_flags & SA_SIGINFO) != 0 ||
                          now.sa_handler != set_by_run[signal].sa_handler;
    library_line[signal] = library_started && replaced &&
                           !is_ignored(set_by_run[signal]) &&
                           now.sa_handler != SIG_DFL;
    // Set again even where the handler is the run's: a library that
    // gives it back with signal() drops the signals that it holds.
    sigaction(signal, &set_by_run[signal], nullptr);
  }
}

int note_hidden_name(const std::string& name) {
  if (name.size() >= sizeof hidden_slots[0].name)
    return -1;
  for (std::size_t tried = 0; tried < hidden_slot_count; ++tried) {
    std::size_t at = (next_slot + tried) % hidden_slot_count;
    hidden_slot& slot = hidden_slots[at];
    if (slot.used)
      continue;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used = true;
    next_slot = at + 1;
    return static_cast<int>(at);
  }
  return -1;
}

void forget_hidden_name(int& slot) {
  if (slot >= 0)
    hidden_slots[slot].used = false;
  slot = -1;
}

void note_file_in_turn(const std::string& name) {
  turn_noted = false;
  copy_name(turn_name, name);
  turn_place = batch_count.load();
  turn_noted = true;
}

void forget_file_in_turn() {
  turn_noted = false;
}

void note_file_in_batch(const std::string& name) {
  const int count = batch_count;
  if (static_cast<std::size_t>(count) < names_in_summary)
    copy_name(batch_names[count], name);
  batch_count = count + 1;
  turn_noted = false;
}

void forget_batch_files() {
  batch_count = 0;
  turn_place = 0;
}

void note_open_line(int out, int also) {
  int fds[] = {out, also};
  for (int i = 0; i < 2; ++i) {
    line_targets[i].fd = fds[i];
    line_targets[i].terminal = fds[i] >= 0 && isatty(fds[i]);
    line_targets[i].state = fds[i] >= 0 ? line_open : line_ended;
  }
}

void end_open_line() {
  for (line_target& target : line_targets) {
    int open = line_open;
    if (!target.state.compare_exchange_strong(open, line_ending))
      continue;
    write_line_end(target.fd);
    target.state = line_ended;
  }
}

void hold_terminal(const struct termios& before,
                   const struct termios& single_keys) {
  terminal_before = before;
  terminal_single_keys = single_keys;
  keys_wanted = true;
  // A stop that the run was started to ignore stays ignored.
  sigaction(SIGTSTP, nullptr, &stop_before);
  if (!is_ignored(stop_before)) {
    stop_action = {};
    stop_action.sa_handler = stop_with_terminal_given_back;
    // The handler raises the stop itself, by its default action.
    stop_action.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&stop_action.sa_mask);
    sigaddset(&stop_action.sa_mask, SIGTTOU);
    sigaction(SIGTSTP, &stop_action, nullptr);
  }
  struct sigaction continuation = {};
  continuation.sa_handler = continue_with_single_keys;
  continuation.sa_flags = SA_RESTART;
  continuation.sa_mask = held_in_handlers();
  sigaction(SIGCONT, &continuation, &continue_before);
  switch_to_single_keys();
}

void give_back_terminal() {
  keys_wanted = false;
  return_terminal();
  sigaction(SIGTSTP, &stop_before, nullptr);
  sigaction(SIGCONT, &continue_before, nullptr);
}
