#include "console_output.h"

#include <unistd.h>
#include <cerrno>

namespace {

void write_all(console_output& out, const char* data, std::size_t size) {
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

}  // namespace

void flush_console(console_output& out) {
  write_all(out, out.block.data(), out.used);
  out.used = 0;
}

void write_console_direct(console_output& out, const char* data,
                          std::size_t size) {
  flush_console(out);
  write_all(out, data, size);
}
