// The console on POSIX systems, which have no PAUSE command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "console_output.h"

namespace {

// Waits for one key press, as the PAUSE of a Windows console would: only
// when a person is there to press it, and leaving the terminal as it was.
// Its own failures, such as a closed standard output, are of no interest.
//
// The prompt goes to standard output, and to the terminal that is read as
// well where standard output is not that terminal (a log), so that the
// person who is waited for sees it. The key is read by a dd in the
// background, which the shell waits for with `wait`: that is the one wait
// that a trapped signal ends at once, so that the terminal is restored on
// every way out (HUP, INT, QUIT, TERM; the reader, which ignores INT and
// QUIT as every background command of a script does, goes too), and is
// put back into reading a single key after a stop, when the shell that
// stopped the run has set it back to reading lines. A background command
// of a script reads /dev/null unless told otherwise: it reads the
// terminal through a copy of its descriptor.
const char pause_command[] =
    "exec 2>/dev/null\n"
    "also=\n"
    "if [ -t 0 ]; then\n"
    "  also=$(tty)\n"
    "  [ \"$(tty 0<&1)\" != \"$also\" ] || also=\n"
    "fi\n"
    "say() {\n"
    "  printf '%s' \"$1\"\n"
    "  [ -z \"$also\" ] || printf '%s' \"$1\" >\"$also\"\n"
    "}\n"
    "say 'Press any key to continue . . . '\n"
    "if [ -t 0 ]; then\n"
    "  saved=$(stty -g)\n"
    "  reader=\n"
    "  trap 'kill $reader; stty \"$saved\"; say \"\n\"; exit 130' \\\n"
    "    HUP INT QUIT TERM\n"
    "  trap 'stty -icanon -echo min 1 time 0' CONT\n"
    "  stty -icanon -echo min 1 time 0\n"
    "  exec 3<&0\n"
    "  dd bs=1 count=1 <&3 >/dev/null 2>&1 &\n"
    "  reader=$!\n"
    "  while ! wait $reader && kill -0 $reader; do :; done\n"
    "  stty \"$saved\"\n"
    "fi\n"
    "say \"\n\"\n";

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

console_settings prepare_console() {
  occupy_closed_standard_descriptors();
  // A reader that goes away, such as head, must not end the run halfway:
  // the commentary stops with a failed write, which is reported at the
  // end, and every file is still converted.
  std::signal(SIGPIPE, SIG_IGN);
  return {};
}

void pause_for_key(const console_settings&) {
  // The shell of the pause would inherit the ignored SIGPIPE.
  std::signal(SIGPIPE, SIG_DFL);
  if (std::system(pause_command) != 0) {
  }
}
