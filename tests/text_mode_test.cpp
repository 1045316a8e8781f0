#include "text_mode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text_mode_model.h"

namespace {

// Text mode's reading, a byte at a time.
struct text_mode_read {
  std::string text;
  bool bare_line_feed = false;
};

text_mode_read read_by_text_mode(const std::string& bytes) {
  text_mode_read read;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n')
      continue;
    if (bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r'))
      read.bare_line_feed = true;
    read.text += bytes[at];
  }
  return read;
}

// The codes that this processor runs: the bytewise always, and the
// shuffled where it has SSSE3.
std::vector<line_end_code> codes_here() {
  std::vector<line_end_code> codes = {line_end_code::bytewise};
  if (fastest_line_end_code() == line_end_code::shuffled)
    codes.push_back(line_end_code::shuffled);
  return codes;
}

const char* name_of(line_end_code code) {
  return code == line_end_code::shuffled ? "shuffled" : "bytewise";
}

// Into room of exactly twice the size, so that the sanitizer catches a
// store beyond it.
std::string added(const std::string& text, line_end_code code) {
  std::vector<char> room(2 * text.size());
  std::size_t size =
      add_carriage_returns(text.data(), text.size(), room.data(), code);
  EXPECT_LE(size, room.size());
  return std::string(room.data(), size);
}

void expect_as_the_model(const std::string& bytes, const std::string& label) {
  text_mode_read model = read_by_text_mode(bytes);
  for (line_end_code code : codes_here()) {
    SCOPED_TRACE(label + ", " + name_of(code));
    EXPECT_EQ(added(bytes, code), crlf(bytes));
    std::string text = bytes;
    EXPECT_EQ(drop_carriage_returns(text, code), model.bare_line_feed);
    EXPECT_EQ(text, model.text);
  }
}

// Places around the sixteen bytes that the shuffled code takes at a time:
// a pair cut between two, a carriage return alone at the end of one, a
// line feed at the start of one after a carriage return, Ctrl-Z.
TEST(TextMode, TranslatesLineEndsAsTheRunTimeDoes) {
  const std::string fifteen(15, 'a');
  const std::string cases[] = {
      "",
      "\n",
      "\r",
      "\r\n",
      "\n\r",
      "\r\r\n\n",
      "a\x1a\nb\r\n\x1a",
      fifteen + "\r\n" + fifteen,
      fifteen + "\r" + fifteen + "\n",
      fifteen + "\r",
      fifteen + "\n",
      std::string(16, '\n') + std::string(16, '\r'),
      std::string(40, '\n'),
      std::string(32, 'x') + "\r\n\r\n" + std::string(9, 'y'),
  };
  for (const std::string& bytes : cases)
    expect_as_the_model(bytes, "case of " + std::to_string(bytes.size()));
}

TEST(TextMode, TranslatesRandomTextsAsTheRunTimeDoes) {
  std::mt19937 random(20261216);
  const char alphabet[] = {'a', 'B', '\r', '\n', '\x1a', '\0'};
  for (int round = 0; round < 2000; ++round) {
    std::size_t size = random() % (round < 1900 ? 70 : 3000);
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
      bytes += alphabet[random() % sizeof alphabet];
    expect_as_the_model(bytes, "round " + std::to_string(round));
  }
}

TEST(TextMode, ReadingGivesBackWhatWritingMade) {
  std::string text;
  for (int line = 0; line < 500; ++line)
    text += std::string(static_cast<std::size_t>(line % 37), 'q') + "\r\n\n";
  for (line_end_code code : codes_here()) {
    SCOPED_TRACE(name_of(code));
    std::string bytes = added(text, code);
    EXPECT_FALSE(drop_carriage_returns(bytes, code));
    EXPECT_EQ(bytes, text);
  }
}

// Blocks of at most 128 KiB, however the text is made: one line longer
// than a block, then lines of one byte.
TEST(TextMode, WritesInBlocksAndStopsAtTheFirstFailure) {
  const std::size_t most = text_mode_block_size;
  std::string text = std::string(3 * most / 2, 'w') + "\n";
  for (int line = 0; line < 200000; ++line)
    text += "l\n";
  std::string written;
  std::size_t blocks = 0;
  int error = write_as_text_mode(text.data(), text.size(),
                                 [&](const char* block, std::size_t size) {
                                   EXPECT_GT(size, 0u);
                                   EXPECT_LE(size, most);
                                   written.append(block, size);
                                   ++blocks;
                                   return 0;
                                 });
  EXPECT_EQ(error, 0);
  EXPECT_EQ(written, crlf(text));
  EXPECT_LE(blocks, written.size() / (most - 256) + 1);

  std::size_t calls = 0;
  error = write_as_text_mode(
      text.data(), text.size(),
      [&](const char*, std::size_t) { return ++calls == 2 ? 28 : 0; });
  EXPECT_EQ(error, 28);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(write_as_text_mode("", 0,
                               [&](const char*, std::size_t) {
                                 ADD_FAILURE() << "nothing to write";
                                 return 0;
                               }),
            0);
}

}  // namespace
