// The console on POSIX systems, which have no PAUSE command: the pause is
// the program's own.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "console_output.h"
#include "signals.h"

namespace {

const char pause_prompt[] = "Press any key to continue . . . ";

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

}  // namespace

void write_text(console_output& out, const char* data, std::size_t size) {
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

void write_output_bytes(console_output& out, const char* data,
                        std::size_t size) {
  write_text(out, data, size);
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

void prepare_console() {
  occupy_closed_standard_descriptors();
}

namespace {

// Whether standard output is the terminal that standard input is.
bool output_is_input_terminal() {
  struct stat in;
  struct stat out;
  return isatty(STDIN_FILENO) && fstat(STDIN_FILENO, &in) == 0 &&
         fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) &&
         out.st_rdev == in.st_rdev;
}

// Whether standard output is read by another program, often a pager that
// has the terminal (tidy_paths | less): the pause must not take its keys.
bool output_is_read_by_a_program() {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 &&
         (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
}

// The terminal's settings, where the pause is to wait on it for a key:
// standard input is a terminal whose foreground the run is (in the
// background, reading would stop it), and standard output is no pipe.
bool may_wait_for_key(struct termios& settings) {
  return !output_is_read_by_a_program() &&
         tcgetattr(STDIN_FILENO, &settings) == 0 &&
         tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// The terminal that is read, opened for the prompt where standard output
// is not that terminal (a log), so that the person who is waited for sees
// it; -1 where it cannot be.
int open_input_terminal() {
  char name[PATH_MAX];
  if (ttyname_r(STDIN_FILENO, name, sizeof name) != 0)
    return -1;
  return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// Waits for one byte of the terminal: a key, or the end of input.
void read_one_key() {
  char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void pause_for_key() {
  console_output out(STDOUT_FILENO, 0);
  struct termios before;
  // Without a key to wait for, the prompt and its line end are written
  // at once.
  if (!may_wait_for_key(before)) {
    const std::string line = std::string(pause_prompt) + '\n';
    write_text(out, line.data(), line.size());
    return;
  }
  // The prompt's line is ended once on every way out, by the signal that
  // ends the run too; from the start, so that a signal that comes while
  // the prompt is written ends it all the same.
  const int also = output_is_input_terminal() ? -1 : open_input_terminal();
  note_open_line(STDOUT_FILENO, also);
  write_text(out, pause_prompt, sizeof pause_prompt - 1);
  if (also >= 0) {
    console_output terminal(also, 0);
    write_text(terminal, pause_prompt, sizeof pause_prompt - 1);
  }
  // Single keys, without echo; the signals of the terminal's keys
  // (Ctrl-C, Ctrl-\, Ctrl-Z) stay.
  struct termios single_keys = before;
  single_keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  single_keys.c_cc[VMIN] = 1;
  single_keys.c_cc[VTIME] = 0;
  hold_terminal(before, single_keys);
  read_one_key();
  give_back_terminal();
  end_open_line();
  if (also >= 0)
    close(also);
}
