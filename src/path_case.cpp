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

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

char to_lower(char c) {
  return static_cast<char>(c + ('a' - 'A'));
}

bool stops_backward_scan(char c) {
  return c == ' ' || c == '/';
}

bool stops_forward_scan(char c) {
  return c == '\n' || c == '/' || c == ' ' || c == '=';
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

void lower_run_before(std::string& text, std::size_t slash,
                      console_output& out) {
  // The start of the text ends a scan as the reach does: silently.
  std::size_t reach = std::min(scan_reach, slash);
  for (std::size_t k = 1; k <= reach; ++k) {
    char& c = text[slash - k];
    if (is_upper(c)) {
      c = to_lower(c);
      write_console(out, lowered_before_message);
    } else if (stops_backward_scan(c)) {
      write_console(out, stop_before_message);
      return;
    }
  }
}

void lower_run_after(std::string& text, std::size_t slash,
                     console_output& out) {
  // A loaded text ends with a line feed, which stops the scan before the
  // end; the bound only matters for texts that were not loaded.
  std::size_t reach = std::min(scan_reach, text.size() - 1 - slash);
  for (std::size_t k = 1; k <= reach; ++k) {
    char& c = text[slash + k];
    if (is_upper(c)) {
      c = to_lower(c);
      write_console(out, lowered_after_message);
    } else if (stops_forward_scan(c)) {
      write_console(out, stop_after_message);
      return;
    }
  }
}

}  // namespace

void replace_backslashes(std::string& text) {
  if (text.size() < 2)
    return;
  char* p = text.data();
  char* last = text.data() + text.size() - 1;
  while ((p = static_cast<char*>(std::memchr(p, '\\', last - p))) != nullptr) {
    *p++ = '/';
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
