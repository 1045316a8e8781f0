// tidy_paths: rewrites the "*.txt" files of the current directory so that
// the Windows-style paths in them suit a case-sensitive file system.
#include <allegro.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "console_output.h"
#include "path_case.h"
#include "text_file.h"

namespace {

// Waits for one key press, as the PAUSE of a Windows console would: only
// when a person is there to press it, and leaving the terminal as it was.
// Its own failures, such as a closed standard output, are of no interest.
const char pause_command[] =
    "exec 2>/dev/null\n"
    "printf 'Press any key to continue . . . '\n"
    "if [ -t 0 ]; then\n"
    "  saved=$(stty -g)\n"
    "  trap 'stty \"$saved\"; echo; exit 130' HUP INT TERM\n"
    "  stty -icanon -echo min 1 time 0\n"
    "  dd bs=1 count=1 >/dev/null 2>&1\n"
    "  stty \"$saved\"\n"
    "fi\n"
    "echo\n";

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

void report(console_output& out, const char* name, const char* what,
            const char* reason) {
  flush_console(out);
  std::fprintf(stderr, "tidy_paths: %s: %s: %s\n", name, what, reason);
}

void write_progress_line(console_output& out, const char* label,
                         const char* name) {
  write_console(out, label, std::strlen(label));
  write_console(out, name, std::strlen(name));
  write_console(out, "\n");
  flush_console(out);
}

// One file's turn: load, echo, convert, save. Returns false when the file
// should have been converted and was not.
bool convert_file(console_output& out, const char* name) {
  // Only regular files are taken: a FIFO would block the run, a device
  // could be read without end, and a symbolic link could lead out of the
  // directory. Skipping them is no failure.
  int error;
  switch (examine_entry(name, error)) {
    case entry_kind::regular_file:
      break;
    case entry_kind::symbolic_link:
      report(out, name, "skipped", "symbolic link");
      return true;
    case entry_kind::other:
      report(out, name, "skipped", "not a regular file");
      return true;
    case entry_kind::missing:
      report(out, name, "not read", file_error_text(error));
      return false;
  }
  write_progress_line(out, "\nLoading File:", name);
  std::string text;
  error = load_text_file(name, text);
  if (error != 0) {
    report(out, name, "not read", file_error_text(error));
    return false;
  }
  write_console_direct(out, text.data(), text.size());
  write_progress_line(out, "\nParsing File:", name);
  normalize_path_text(text, out);
  error = save_text_file(name, text);
  if (error != 0) {
    report(out, name, "not rewritten", file_error_text(error));
    return false;
  }
  return true;
}

// The search ends with ENOENT; any other reason means that some entries
// of the directory were never seen.
bool search_failed(int found) {
  return found != 0 && errno != 0 && errno != ENOENT;
}

}  // namespace

int main() {
  occupy_closed_standard_descriptors();
  console_output out(STDOUT_FILENO);
  write_console(out, "\nConverting to lower case...\n");

  // Without a display the library's start-up fails; the search, all that
  // is used of it, works all the same.
  allegro_init();

  bool failed = false;
  // Saving replaces directory entries while the search is under way, and a
  // replaced entry may be listed again; each name is taken once.
  std::unordered_set<std::string> taken;
  struct al_ffblk record;
  errno = 0;
  int found = al_findfirst("*.txt", &record, FA_ARCH);
  while (found == 0) {
    if (taken.insert(record.name).second && !convert_file(out, record.name)) {
      failed = true;
    }
    errno = 0;
    found = al_findnext(&record);
  }
  if (search_failed(found)) {
    report(out, ".", "not searched", std::strerror(errno));
    failed = true;
  }
  al_findclose(&record);

  write_console(out, "\nLower case conversion completed!\n\n");
  flush_console(out);
  if (out.error != 0) {
    std::fprintf(stderr, "tidy_paths: stdout: %s\n", std::strerror(out.error));
    failed = true;
  }
  // What the pause returns changes nothing.
  (void)std::system(pause_command);
  return failed ? 1 : 0;
}
END_OF_MAIN()
