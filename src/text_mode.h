// Text mode's writing on Windows, done by hand: each line feed leaves as
// a carriage return and a line feed, and every other byte as it is, a
// Ctrl-Z too. Used for the files and for standard output alike.
#ifndef TIDY_PATHS_TEXT_MODE_H_
#define TIDY_PATHS_TEXT_MODE_H_

#include <cstddef>
#include <cstring>
#include <string>

// Hands `write_block` the bytes as text mode writes them, in blocks of at
// most 128 KiB however long a line is; the spans between line feeds are
// copied whole. Stops at the first failure that `write_block` returns
// (non-zero), and returns it.
template <class block_writer>
int write_as_text_mode(const char* data, std::size_t size,
                       block_writer write_block) {
  const std::size_t block_size = std::size_t{1} << 17;
  std::string block;
  block.reserve(block_size);
  for (std::size_t at = 0; at < size;) {
    // Room for the span and the pair that may end it.
    std::size_t room = block_size - 2 - block.size();
    std::size_t end = size - at < room ? size : at + room;
    const void* line_feed = std::memchr(data + at, '\n', end - at);
    if (line_feed != nullptr)
      end =
          static_cast<std::size_t>(static_cast<const char*>(line_feed) - data);
    block.append(data + at, end - at);
    at = end;
    if (line_feed != nullptr) {
      block.append("\r\n");
      ++at;
    }
    if (block.size() + 2 >= block_size) {
      if (int error = write_block(block.data(), block.size()))
        return error;
      block.clear();
    }
  }
  return block.empty() ? 0 : write_block(block.data(), block.size());
}

#endif  // TIDY_PATHS_TEXT_MODE_H_
