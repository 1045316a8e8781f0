#include "path_case.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "path_case_model.h"
#include "text_mode_model.h"

namespace {

// The commentary as the platform's output writes it: on Windows with
// each line feed as text mode writes it.
std::string as_written(const std::string& commentary) {
#ifdef _WIN32
  return crlf(commentary);
#else
  return commentary;
#endif
}

struct passes_result {
  std::string text;
  std::string diagnostics;
};

// The vector code of the passes that this processor runs: the portable
// code always, and the wider where it has that.
std::vector<vector_width> widths_here() {
  std::vector<vector_width> widths = {vector_width::portable};
  if (widest_vectors() == vector_width::avx2)
    widths.push_back(vector_width::avx2);
  return widths;
}

const char* name_of(vector_width width) {
  return width == vector_width::avx2 ? "avx2" : "portable";
}

// Where the diagnostics of the passes go: one scratch file of the
// process's own, emptied before each run and read back whole, so that the
// many cases of a table cost no file of their own. On Linux it lives in
// memory; on Windows, where tmpfile's names collide between tests that run
// at once, it has a name of its own and goes when it is closed.
int diagnostics_sink() {
#ifdef _WIN32
  static const int fd = [] {
    std::string path =
        (std::filesystem::temp_directory_path() /
         ("path_case_test-" + std::to_string(std::random_device()())))
            .string();
    return _open(path.c_str(),
                 _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                 _S_IREAD | _S_IWRITE);
  }();
#else
  static const int fd = memfd_create("diagnostics", 0);
#endif
  return fd;
}

void empty_sink(int fd) {
#ifdef _WIN32
  EXPECT_EQ(_chsize(fd, 0), 0);
#else
  EXPECT_EQ(ftruncate(fd, 0), 0);
#endif
  lseek(fd, 0, SEEK_SET);
}

std::string sink_contents(int fd) {
  std::string written(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  lseek(fd, 0, SEEK_SET);
  for (std::size_t got = 0; got < written.size();) {
    auto part = read(fd, written.data() + got,
                     static_cast<unsigned>(written.size() - got));
    if (part <= 0) {
      ADD_FAILURE() << "cannot read the diagnostics back";
      break;
    }
    got += static_cast<std::size_t>(part);
  }
  return written;
}

// Runs the passes with a block much smaller than their output, so that
// the diagnostics also cross block boundaries on their way out.
passes_result run_passes(std::string text, vector_width width,
                         std::size_t block = 40, bool discarding = false) {
  int sink = diagnostics_sink();
  EXPECT_GE(sink, 0) << "no scratch file for the diagnostics";
  if (sink < 0)
    return {};
  empty_sink(sink);
  console_output out(sink, block);
  out.discarding = discarding;
  std::string before = text;
  // What it says of a change decides whether a file is written at all.
  bool changed = normalize_path_text(text, out, width);
  EXPECT_EQ(changed, text != before);
  flush_console(out);
  EXPECT_EQ(out.error, 0);
  return {text, sink_contents(sink)};
}

struct pass_case {
  std::string before;
  std::string after;
  std::string codes;  // see diagnostics() in path_case_model.h
};

void PrintTo(const pass_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.before);
}

std::string repeat(char c, std::size_t count) {
  return std::string(count, c);
}

class NormalizePathText : public testing::TestWithParam<pass_case> {};

TEST_P(NormalizePathText, RewritesTextAndReportsEachEvent) {
  const pass_case& c = GetParam();
  for (vector_width width : widths_here()) {
    SCOPED_TRACE(name_of(width));
    passes_result result = run_passes(c.before, width);
    EXPECT_EQ(result.text, c.after);
    EXPECT_EQ(result.diagnostics, as_written(diagnostics(c.codes)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, NormalizePathText,
    testing::Values(
        pass_case{"bitmap = Gfx\\Title.PCX\n", "bitmap = gfx/title.pcx\n",
                  "123455556"},
        pass_case{"set Dir/Name=Value\n", "set dir/name=Value\n", "123456"},
        pass_case{"X Y/Z\n", "X y/z\n", "123456"},
        // A line feed stops the backward scan only right before the slash.
        pass_case{"Path One\nTwo/x\n", "Path one\ntwo/x\n", "122346"},
        pass_case{"Abc\n/Def\n", "Abc\n/def\n", "1456"},
        pass_case{"x a//B\n", "x a//b\n", "131346456"},
        // Letters lowered by the backward scans are not reported again.
        pass_case{"go C:\\Games\\My Game\\README.TXT\n",
                  "go c:/games/my game/readme.txt\n",
                  "123123123"
                  "46"
                  "456"
                  "4"
                  "555555555"
                  "6"},
        pass_case{"/Abc\n", "/Abc\n", ""}, pass_case{"\\A\n", "/A\n", ""},
        pass_case{"", "", ""}, pass_case{"\n", "\n", ""}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, NormalizePathText,
    testing::Values(
        // The start of the text ends a backward scan without a message.
        pass_case{"Data/X\n", "data/x\n", "12456"},
        pass_case{"A/\n", "a/\n", "124"},
        pass_case{"a\n/B\n", "a\n/b\n", "1456"},
        // "=" ends only the forward scan.
        pass_case{"a=B/C=D\n", "a=b/c=D\n", "12456"},
        // Only A to Z are lowered; the bytes around them and NUL stay.
        pass_case{"@[\xC4/`{\x80Z\n", "@[\xC4/`{\x80z\n", "1456"},
        pass_case{std::string("A\0B/C\n", 6), std::string("a\0b/c\n", 6),
                  "122456"},
        // The last byte is never visited, not even by the first pass.
        pass_case{"A\\", "A\\", ""}));

INSTANTIATE_TEST_SUITE_P(
    ScanReach, NormalizePathText,
    testing::Values(
        // 49 positions are examined: the stop at the 49th counts ...
        pass_case{" " + repeat('A', 48) + "/\n", " " + repeat('a', 48) + "/\n",
                  "1" + repeat('2', 48) + "34"},
        pass_case{"x/" + repeat('A', 48) + "\n", "x/" + repeat('a', 48) + "\n",
                  "14" + repeat('5', 48) + "6"},
        // ... one at the 50th is never reached.
        pass_case{" " + repeat('A', 49) + "/\n", " " + repeat('a', 49) + "/\n",
                  "1" + repeat('2', 49) + "4"},
        pass_case{" /" + repeat('A', 60) + "\n",
                  " /" + repeat('a', 49) + repeat('A', 11) + "\n",
                  "134" + repeat('5', 49)},
        pass_case{repeat('A', 60) + "/x\n",
                  repeat('A', 11) + repeat('a', 49) + "/x\n",
                  "1" + repeat('2', 49) + "46"}));

TEST(ReplaceBackslashes, TurnsEveryBackslashButTheLastByteIntoASlash) {
  std::string text = "\\a\\\\b\\\n\\";
  replace_backslashes(text);
  EXPECT_EQ(text, "/a//b/\n\\");
}

// Checks the passes against the model, with each vector code there is;
// and, with output that nobody sees, the text alone, with nothing written.
void expect_as_the_model(const std::string& text, const std::string& label) {
  std::string expected_text = text;
  std::string expected_log =
      as_written(model_normalize_path_text(expected_text));
  for (vector_width width : widths_here()) {
    passes_result result = run_passes(text, width, 256 * 1024);
    ASSERT_EQ(result.text, expected_text) << label << ", " << name_of(width);
    ASSERT_EQ(result.diagnostics, expected_log)
        << label << ", " << name_of(width);
    passes_result unseen = run_passes(text, width, 256 * 1024, true);
    ASSERT_EQ(unseen.text, expected_text)
        << label << ", " << name_of(width) << ", unseen";
    ASSERT_EQ(unseen.diagnostics, "")
        << label << ", " << name_of(width) << ", unseen";
  }
}

// Random texts of the bytes that matter, in runs long enough to cross the
// reach and the passes' internal blocks, against the model. In some, the
// slashes are rare, with blocks that the passes skip between them.
TEST(NormalizePathText, AgreesWithAPlainModelOnRandomTexts) {
  const std::string alphabet = "AZaz/\\ \n=@[`{\x80\xff";
  const std::string without_slashes = "AZaz \n=@[`{\x80\xff";
  std::mt19937 random(20261216);
  for (int round = 0; round < 4000; ++round) {
    std::size_t size = random() % (round < 2000 ? 200 : 3000);
    bool sparse = round >= 3000;
    std::string text;
    while (text.size() < size) {
      // Long letter runs now and then, to reach past 49 positions.
      const std::string& bytes =
          sparse && random() % 40 != 0 ? without_slashes : alphabet;
      text += random() % 16 == 0
                  ? std::string(random() % 70, 'Q')
                  : std::string(1, bytes[random() % bytes.size()]);
    }
    if (random() % 4 != 0)
      text += '\n';
    expect_as_the_model(text, "round " + std::to_string(round));
    if (HasFatalFailure())
      return;
  }
}

// A text long enough that a sweep's messages are gathered and written
// many times over, through an output block small and large.
TEST(NormalizePathText, AgreesWithAPlainModelOnALongText) {
  const std::string alphabet = "AZaz/\\ \n=";
  std::mt19937 random(20261217);
  std::string text;
  while (text.size() < 300000)
    text += alphabet[random() % alphabet.size()];
  text += '\n';
  // The model's own check goes through the small block.
  expect_as_the_model(text, "long text");
  std::string expected_text = text;
  std::string expected_log =
      as_written(model_normalize_path_text(expected_text));
  for (vector_width width : widths_here()) {
    passes_result result = run_passes(text, width, 256 * 1024);
    EXPECT_EQ(result.text, expected_text) << name_of(width);
    EXPECT_TRUE(result.diagnostics == expected_log) << name_of(width);
  }
}

// Stretches without a stop around the reach, with a slash at every offset
// within two blocks of 64 bytes, after dense and after sparse text: the
// cases where a run is cut by the reach, crosses into a neighbouring
// block, or lies where the passes may leave the reach out.
TEST(NormalizePathText, AgreesWithAPlainModelAroundTheReachAtEveryOffset) {
  const std::string paddings[] = {"a b c d e ", "abcdefghijklmnopqrstuvwxyz"};
  const std::string stretches[] = {"A", "A\nA", "/A"};
  for (const std::string& padding : paddings) {
    for (const std::string& stretch : stretches) {
      for (std::size_t length : {46, 47, 48, 49, 50, 63, 64, 65}) {
        // From 130 on, whole blocks without a slash come first.
        for (std::size_t offset = 0; offset < 200; ++offset) {
          std::string text;
          while (text.size() < offset)
            text += padding;
          text.resize(offset);
          std::string run;
          while (run.size() < length)
            run += stretch;
          run.resize(length);
          text += run + "\\" + repeat('B', length) + " =" + run + "/\n";
          expect_as_the_model(text, testing::PrintToString(text));
          if (HasFatalFailure())
            return;
        }
      }
    }
  }
}

// Texts that end one byte into a block of 64, whose last byte, a
// backslash, stays one: the block before holds no last byte, and a
// backslash at its first byte is turned like any other. After letters
// and after stretches with stops, so that the block is swept, not skipped.
TEST(NormalizePathText,
     AgreesWithAPlainModelWhereTheTextEndsOneByteIntoABlock) {
  const std::string paddings[] = {"A", "a b c d e ", "x\nY=z/"};
  for (const std::string& padding : paddings) {
    for (std::size_t blocks : {1, 2, 3, 4, 16}) {
      std::string text;
      while (text.size() < 64 * blocks + 1)
        text += padding;
      text.resize(64 * blocks + 1);
      text[64 * (blocks - 1)] = '\\';
      text[64 * blocks] = '\\';
      std::string modelled = text;
      model_normalize_path_text(modelled);
      ASSERT_EQ(modelled[64 * (blocks - 1)], '/') << blocks;
      ASSERT_EQ(modelled.back(), '\\') << blocks;
      expect_as_the_model(text, testing::PrintToString(text));
      if (HasFatalFailure())
        return;
    }
  }
}

}  // namespace
