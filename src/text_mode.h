// Text mode of the Windows C run time, done by hand: on writing, each line
// feed leaves as a carriage return and a line feed, and every other byte
// as it is, a Ctrl-Z too; on reading, each carriage return before a line
// feed goes. Used for the files and for standard output alike. A
// commentary holds a line feed every eight bytes or so, so both ways go
// through eight or sixteen bytes at a time where the processor can.
#ifndef TIDY_PATHS_TEXT_MODE_H_
#define TIDY_PATHS_TEXT_MODE_H_

#include <cstddef>
#include <memory>
#include <string>

// How the line ends are translated: a byte at a time, or with shuffles of
// sixteen bytes (SSSE3).
enum class line_end_code { bytewise, shuffled };

// The fastest code that this processor runs.
line_end_code fastest_line_end_code();

// Writes `size` bytes of `data` to `to` as text mode writes them, and
// returns how many that makes. `to` has room for twice `size`.
std::size_t add_carriage_returns(const char* data, std::size_t size, char* to);
std::size_t add_carriage_returns(const char* data, std::size_t size, char* to,
                                 line_end_code code);

// Text mode's reading: drops each carriage return that stands before a
// line feed. Returns whether a line feed stood alone, which text mode's
// writing would not give back.
bool drop_carriage_returns(std::string& text);
bool drop_carriage_returns(std::string& text, line_end_code code);

// The block that text mode's writing fills, one for the run, made on
// first use and kept: one made for each write would be mapped anew and
// faulted in page by page each time, as the system's heap hands blocks of
// this size straight from and back to the system. So `write_block` below
// must not write as text mode itself, and only one thread may write so.
constexpr std::size_t text_mode_block_size = std::size_t{1} << 21;
char* text_mode_block();

// Hands `write_block` the bytes as text mode writes them, in blocks of at
// most 2 MiB however long a line is. Stops at the first failure that
// `write_block` returns (non-zero), and returns it.
template <class block_writer>
int write_as_text_mode(const char* data, std::size_t size,
                       block_writer write_block) {
  constexpr std::size_t block_size = text_mode_block_size;
  // Full blocks: what is left of one takes half as much of the text as
  // it has room for, until the room is small.
  constexpr std::size_t least_room = 256;
  char* block = text_mode_block();
  std::size_t used = 0;
  while (size > 0) {
    std::size_t room = block_size - used;
    std::size_t taken = size < room / 2 ? size : room / 2;
    used += add_carriage_returns(data, taken, block + used);
    data += taken;
    size -= taken;
    if (block_size - used < least_room || size == 0) {
      if (int error = write_block(block, used))
        return error;
      used = 0;
    }
  }
  return 0;
}

#endif  // TIDY_PATHS_TEXT_MODE_H_
