#include "path_case.h"

#include <algorithm>
#include <cstring>

namespace {

const char slash_before_message[] = "\n...PARSING...\n";
const char lowered_before_message[] = "\n...PARSING2...\n";
const char stop_before_message[] = "\n...PARSING3...\n";
const char slash_after_message[] = "\n...PARSING4...\n";
const char lowered_after_message[] = "\n...PARSING5...\n";
const char stop_after_message[] = "\n...PARSING6...\n";

bool stops_backward_scan(char c) {
  return c == ' ' || c == '/';
}

bool stops_forward_scan(char c) {
  return c == '\n' || c == '/' || c == ' ' || c == '=';
}

// Lowers the letters A to Z in [from, to) and says how many there were.
// Written without branches on the bytes so that the compiler can turn it
// into vector code.
std::size_t lower_letters(char* from, char* to) {
  std::size_t count = 0;
  for (char* p = from; p < to; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool upper = static_cast<unsigned char>(c - 'A') < 26;
    count += upper;
    *p = static_cast<char>(c + (upper ? 'a' - 'A' : 0));
  }
  return count;
}

// The message of one lowered letter, `scan_reach` times over, so that the
// messages of a whole scan go out in one copy.
struct repeated_message {
  explicit repeated_message(const char (&message)[17]) {
    for (std::size_t i = 0; i < scan_reach; ++i) {
      std::memcpy(text + i * length, message, length);
    }
  }
  static constexpr std::size_t length = 16;
  char text[scan_reach * length];
};

const repeated_message lowered_before_messages(lowered_before_message);
const repeated_message lowered_after_messages(lowered_after_message);

void write_repeated(console_output& out, const repeated_message& messages,
                    std::size_t count) {
  write_console(out, messages.text, count * repeated_message::length);
}

// Position of the next slash in [from, end), or end when there is none.
std::size_t next_slash(const std::string& text, std::size_t from,
                       std::size_t end) {
  if (from >= end)
    return end;
  const void* hit = std::memchr(text.data() + from, '/', end - from);
  if (hit == nullptr)
    return end;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// A scan lowers every letter it examines before it meets its stop
// character, so it comes down to finding the stop, then lowering the run
// up to it. The start of the text ends a scan as the reach does: silently.
void lower_run_before(std::string& text, std::size_t slash,
                      console_output& out) {
  std::size_t reach = std::min(scan_reach, slash);
  std::size_t k = 1;
  while (k <= reach && !stops_backward_scan(text[slash - k]))
    ++k;
  bool stopped = k <= reach;
  char* run_end = text.data() + slash;
  std::size_t lowered = lower_letters(run_end - (k - 1), run_end);
  write_repeated(out, lowered_before_messages, lowered);
  if (stopped)
    write_console(out, stop_before_message);
}

void lower_run_after(std::string& text, std::size_t slash,
                     console_output& out) {
  // A loaded text ends with a line feed, which stops the scan before the
  // end; the bound only matters for texts that were not loaded.
  std::size_t reach = std::min(scan_reach, text.size() - 1 - slash);
  std::size_t k = 1;
  while (k <= reach && !stops_forward_scan(text[slash + k]))
    ++k;
  bool stopped = k <= reach;
  char* run_start = text.data() + slash + 1;
  std::size_t lowered = lower_letters(run_start, run_start + (k - 1));
  write_repeated(out, lowered_after_messages, lowered);
  if (stopped)
    write_console(out, stop_after_message);
}

}  // namespace

void replace_backslashes(std::string& text) {
  if (text.size() < 2)
    return;
  // Branch-free, so that it runs as vector code over dense paths.
  char* last = text.data() + text.size() - 1;
  for (char* p = text.data(); p < last; ++p) {
    *p = *p == '\\' ? '/' : *p;
  }
}

// Passes 2 and 3 visit positions 1 to n-2: a slash in the first byte or
// in the final line feed's place is never scanned from.
void lower_before_slashes(std::string& text, console_output& out) {
  if (text.size() < 3)
    return;
  std::size_t end = text.size() - 1;
  for (std::size_t p = next_slash(text, 1, end); p < end;
       p = next_slash(text, p + 1, end)) {
    write_console(out, slash_before_message);
    if (text[p - 1] != '\n')
      lower_run_before(text, p, out);
  }
}

void lower_after_slashes(std::string& text, console_output& out) {
  if (text.size() < 3)
    return;
  std::size_t end = text.size() - 1;
  for (std::size_t p = next_slash(text, 1, end); p < end;
       p = next_slash(text, p + 1, end)) {
    write_console(out, slash_after_message);
    if (text[p + 1] != '\n')
      lower_run_after(text, p, out);
  }
}

void normalize_path_text(std::string& text, console_output& out) {
  replace_backslashes(text);
  lower_before_slashes(text, out);
  lower_after_slashes(text, out);
}
