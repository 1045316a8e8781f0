// Buffered writing to standard output with few system calls, and what the
// run needs of the console on each platform: the POSIX code is in
// console_output-posix.cpp, the Windows code in console_output-win32.cpp.
//
// The diagnostics of one file can be many times its size, so they are
// gathered in a fixed block and written when it fills, not kept whole.
#ifndef TIDY_PATHS_CONSOLE_OUTPUT_H_
#define TIDY_PATHS_CONSOLE_OUTPUT_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "text_mode.h"

// The block's size. On Windows each write is a call into the system that
// costs far more than on Linux (under Wine, a trip to its server too), so
// there it gathers more.
#ifdef _WIN32
constexpr std::size_t console_block_size = 1024 * 1024;
#else
constexpr std::size_t console_block_size = 256 * 1024;
#endif

struct console_output {
  explicit console_output(int fd, std::size_t capacity = console_block_size)
      : fd(fd), block(capacity) {}

  int fd;
  std::vector<char> block;
  std::size_t used = 0;
  // The errno of the first failed write; once set, further output is
  // dropped so that one broken stream gives one report.
  int error = 0;
  // Nothing written can be seen: the output is the null device. Then
  // nothing is written, nor made to be.
  bool discarding = false;
#ifdef _WIN32
  // Looked at on the first write: whether the output is a console, which
  // is written as UTF-16, and the code page that the console had then,
  // which shows the bytes that are not UTF-8; and the start of a
  // character that the last write cut off.
  bool looked = false;
  bool console = false;
  unsigned code_page = 0;
  std::string cut;
#endif
};

// Whether `fd` writes to the null device for sure: on POSIX the character
// device that /dev/null is, as GNU grep and tar tell it; on Windows a
// character device that is no console and whose device type is that of
// NUL, not of a printer or a serial port.
bool discards_output(int fd);

#ifdef _WIN32
// Whether a device type, as Windows gives it for a handle, is NUL's.
bool is_null_device(unsigned long device_type);
#endif

// Whether the program has a console window of its own, which closes when
// it ends: on Windows, where it was double-clicked or had a file or
// folder dropped on it, rather than started from a console that stays;
// never elsewhere.
bool has_console_of_its_own();

// Whether the answer to a command line waits for a key once it is
// written: where the program has a console of its own, unless the pause
// would write its prompt into standard output without waiting (a pipe,
// whose reader is another program, or a console that shows nothing),
// where the prompt would only follow the answer.
bool answer_waits_for_key();

// Makes the standard streams fit for the run, before anything is opened.
void prepare_console();

// Waits for one key press, as the PAUSE of a Windows console does, once
// everything is written; what it returns changes nothing.
void pause_for_key();

#ifdef _WIN32
// How the pause asks for its key: with the command interpreter's PAUSE
// as it is, which writes its prompt to standard output and reads the
// key from standard input; with its prompt on the console that the key
// is read from; or with its prompt and a line end written into standard
// output, without waiting.
enum class pause_way { at_output, on_console, into_stream };

// What the pause's way depends on: the run's standard handles, and
// whether the console shows only what goes through those of them that
// are the console, as Wine's console of a program started from a Unix
// terminal does.
struct pause_handles {
  bool output_is_pipe;
  bool input_is_console;
  bool output_is_console;
  bool error_is_console;
  bool console_shows_only_its_handles;
};

pause_way choose_pause_way(const pause_handles& handles);
#endif

// Writes out what is gathered in the block.
void flush_console(console_output& out);

#ifdef _WIN32
// The characters that a console shows for `cut` and then `data`, in
// `wide`: each valid UTF-8 sequence as its character, each other byte as
// `code_page` has it, with the two bytes of a character in a code page of
// Chinese, Japanese or Korean as one. What starts a character and ends
// the bytes (a cut UTF-8 sequence, a lead byte) is left in `cut` for the
// next bytes.
void console_characters(std::string& cut, const char* data, std::size_t size,
                        unsigned code_page, std::wstring& wide);
#endif

// The writers, by their names: `gather_` ones copy into the block, and
// `write_` ones go straight to the output, `write_text_after_block` once
// the block is written out; `_text` ones take text with bare line feeds,
// which Windows writes as a carriage return and a line feed, and
// `_output_bytes` ones bytes that are already in the output's form.

// Writes text straight out as the platform's output takes it: on Windows
// with each line feed as a carriage return and a line feed, as text mode
// writes them, and to a console as the characters they are.
void write_text(console_output& out, const char* data, std::size_t size);

// The same for bytes that are already as text mode writes them, such as
// those of the block, which take that form as they are gathered.
void write_output_bytes(console_output& out, const char* data,
                        std::size_t size);

// Writes `size` bytes straight through, after what is gathered; meant for
// large texts that gain nothing from a copy into the block.
void write_text_after_block(console_output& out, const char* data,
                            std::size_t size);

// Gathers bytes that are already as the platform's output takes them,
// such as the passes' messages.
inline void gather_output_bytes(console_output& out, const char* data,
                                std::size_t size) {
  if (out.discarding)
    return;
  if (out.block.size() - out.used < size) {
    flush_console(out);
    if (size > out.block.size()) {
      write_output_bytes(out, data, size);
      return;
    }
  }
  std::memcpy(out.block.data() + out.used, data, size);
  out.used += size;
}

// Gathers bytes in the block as the platform's output takes them, so
// that the passes' messages, made in that form, are written as they are:
// on Windows each line feed as a carriage return and a line feed, which
// takes up to twice the room; elsewhere the bytes themselves.
inline void gather_text(console_output& out, const char* data,
                        std::size_t size) {
#ifdef _WIN32
  if (out.discarding)
    return;
  if (out.block.size() - out.used < 2 * size) {
    flush_console(out);
    if (2 * size > out.block.size()) {
      write_text_after_block(out, data, size);
      return;
    }
  }
  out.used += add_carriage_returns(data, size, out.block.data() + out.used);
#else
  gather_output_bytes(out, data, size);
#endif
}

template <std::size_t N>
inline void gather_text(console_output& out, const char (&text)[N]) {
  gather_text(out, text, N - 1);
}

#endif  // TIDY_PATHS_CONSOLE_OUTPUT_H_
