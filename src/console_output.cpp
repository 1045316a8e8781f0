#include "console_output.h"

void flush_console(console_output& out) {
  if (!out.discarding)
    write_out_as_written(out, out.block.data(), out.used);
  out.used = 0;
}

void write_console_direct(console_output& out, const char* data,
                          std::size_t size) {
  flush_console(out);
  write_out(out, data, size);
}
