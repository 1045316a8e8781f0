#include "console_output.h"

void flush_console(console_output& out) {
  if (!out.discarding)
    write_output_bytes(out, out.block.data(), out.used);
  out.used = 0;
}

void write_text_after_block(console_output& out, const char* data,
                            std::size_t size) {
  flush_console(out);
  write_text(out, data, size);
}
