// End-to-end tests: the built tidy_paths runs in a fresh directory, and its
// standard output, standard error, exit status and the files afterwards
// are compared byte for byte.
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

#include <map>
#include <set>
#include <sstream>

#include "command_line.h"
#include "test_support.h"

namespace {

std::string empty_run_output() {
  return expected_run_output("");
}

bool is_symlink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(Run, TakesTheRoadOfOneFile) {
  temp_dir dir;
  write_file(dir.file("gfx.txt"), "bitmap = Gfx\\Title.PCX");
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.out,
            "\nConverting to lower case...\n"
            "\nLoading File:gfx.txt\n"
            "bitmap = Gfx\\Title.PCX\n"
            "\nParsing File:gfx.txt\n"
            "\n...PARSING...\n\n...PARSING2...\n\n...PARSING3...\n"
            "\n...PARSING4...\n\n...PARSING5...\n\n...PARSING5...\n"
            "\n...PARSING5...\n\n...PARSING5...\n\n...PARSING6...\n"
            "\nLower case conversion completed!\n\n"
            "Press any key to continue . . . \n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("gfx.txt")), "bitmap = gfx/title.pcx\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"gfx.txt"});
}

// A command line with arguments is answered and converts nothing: the
// directory, hidden files and all, is byte for byte as it was.
class Arguments : public testing::TestWithParam<arguments_case> {};

// The line that refuses `argument`, as it is shown, and why: alone, or
// after an option.
const std::string alone =
    "it takes no arguments; start it in the directory to convert";
const std::string not_combined =
    "options are not combined with other arguments";

std::string refusal(const std::string& argument, const std::string& why) {
  return "tidy_paths: " + argument + ": refused: " + why + "\n";
}

TEST_P(Arguments, AreAnsweredAndTouchNoFile) {
  const arguments_case& c = GetParam();
  temp_dir dir;
  const std::map<std::string, std::string> files = {
      {"notes.txt", "bitmap = Gfx\\Title.PCX\r\n"},
      {"short.txt", "A\\B"},
      {".hidden.txt", "C\\D\n"},
      {"data.bin", "E\\F\n"}};
  for (const auto& [name, text] : files)
    write_file(dir.file(name), text);
  mkdir(dir.file("sub").c_str(), 0755);
  write_file(dir.file("sub/deep.txt"), "G\\H\n");
  struct stat before;
  ASSERT_EQ(stat(dir.file("notes.txt").c_str(), &before), 0);
  run_options options;
  options.args = c.args;
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{".hidden.txt", "data.bin", "notes.txt",
                                      "short.txt", "sub"}));
  for (const auto& [name, text] : files)
    EXPECT_EQ(read_file(dir.file(name)), text) << name;
  EXPECT_EQ(read_file(dir.file("sub/deep.txt")), "G\\H\n");
  struct stat after;
  ASSERT_EQ(stat(dir.file("notes.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    testing::Values(
        arguments_case{{"--help"}, usage_text(posix_usage), "", 0},
        arguments_case{{"-h"}, usage_text(posix_usage), "", 0},
        arguments_case{{"/?"}, usage_text(posix_usage), "", 0},
        arguments_case{{"--version"},
                       std::string("tidy_paths ") + TIDY_PATHS_VERSION + "\n",
                       "",
                       0},
        // A directory named as the one to convert converts nothing,
        // neither it nor the current one.
        arguments_case{{"."}, "", refusal(".", alone), 2},
        arguments_case{{"sub"}, "", refusal("sub", alone), 2},
        arguments_case{{"notes.txt"}, "", refusal("notes.txt", alone), 2},
        arguments_case{{"--verbose"}, "", refusal("--verbose", alone), 2},
        arguments_case{{"-"}, "", refusal("-", alone), 2},
        arguments_case{{"--"}, "", refusal("--", alone), 2},
        arguments_case{{"--HELP"}, "", refusal("--HELP", alone), 2},
        // An empty argument, as a script's unset variable in quotes gives,
        // is shown as one.
        arguments_case{{""}, "", refusal("''", alone), 2},
        // Bytes, UTF-8 or not, are shown as they are.
        arguments_case{{"Donn\xc3\xa9"
                        "es \xe6\x97\xa5\xff"},
                       "",
                       refusal("Donn\xc3\xa9"
                               "es \xe6\x97\xa5\xff",
                               alone),
                       2},
        arguments_case{{"a b", "c"}, "", refusal("a b", alone), 2},
        // An option with anything after it names what follows it, not
        // the option, which alone would have been answered.
        arguments_case{{"--help", "sub"}, "", refusal("sub", not_combined), 2},
        arguments_case{
            {"--help", "--version"}, "", refusal("--version", not_combined), 2},
        arguments_case{
            {"--version", "--help"}, "", refusal("--help", not_combined), 2},
        arguments_case{{"-h", ""}, "", refusal("''", not_combined), 2},
        arguments_case{{"--help", "-x", "/", "b.txt"},
                       "",
                       refusal("-x", not_combined),
                       2}));

// The usage says what a person needs before a first run, in the words of
// the rest of each system's documents, and where the manual is: on Linux
// both in a checkout and once installed.
TEST(Arguments, TheUsageNamesTheDirectoryTheLackOfUndoAndTheManual) {
  struct usage_case {
    const usage_words& words;
    std::vector<std::string> facts;
    const char* other_systems_word;
  };
  for (const usage_case& c : {
           usage_case{
               posix_usage,
               {"the current directory", "not those of\nits subdirectories",
                "NOTES.TXT is left alone",
                "The manual: man tidy_paths (in a checkout: man -l "
                "build/tidy_paths.1.gz)\n"},
               "folder"},
           usage_case{windows_usage,
                      {"the current folder", "not those of its subfolders",
                       "The manual: the README.txt that came with "
                       "tidy_paths.exe\n"},
                      "directory"},
       }) {
    const std::string usage = usage_text(c.words);
    std::vector<std::string> facts = c.facts;
    facts.insert(facts.end(),
                 {"Usage: tidy_paths\n", "it takes no arguments",
                  "option stands alone, never combined", "There is no undo"});
    for (const std::string& fact : facts)
      EXPECT_NE(usage.find(fact), std::string::npos) << fact;
    EXPECT_EQ(usage.find(c.other_systems_word), std::string::npos) << usage;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 79u) << line;
  }
}

// With standard output that cannot be written, the answer says so.
TEST(Arguments, AUsageThatCannotBeWrittenIsReported) {
  temp_dir dir;
  run_options options;
  options.args = {"--help"};
  options.stdout_path = "/dev/full";
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.err, "tidy_paths: stdout: No space left on device\n");
  EXPECT_EQ(run.exit_code, 1);
}

// On a desktop the library's start-up succeeds, and the run must be the
// same as without a display.
TEST(Run, IsTheSameWithADisplay) {
  virtual_display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  temp_dir dir;
  write_file(dir.file("gfx.txt"), "bitmap = Gfx\\Title.PCX");
  run_options options;
  options.environment = {"DISPLAY=" + display.name};
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.out, expected_run_output(expected_turn(
                         "gfx.txt", "bitmap = Gfx\\Title.PCX\n", "123455556")));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("gfx.txt")), "bitmap = gfx/title.pcx\n");
}

// The README shows a run on the sample in pieces, each cut by a line
// "[…]": each piece must stand in a run's output in its order, the first
// at its start and the last at its end.
TEST(Documents, TheReadmeSampleIsWhatTheSamplePrints) {
  const std::string source = TIDY_PATHS_SOURCE_DIR;
  std::string readme = read_file(source + "/README.md");
  const std::string marker = "<!-- sample output";
  std::size_t at = readme.find(marker);
  ASSERT_NE(at, std::string::npos) << "no sample in the README";
  at = readme.find("```\n", at) + 4;
  std::string sample = readme.substr(at, readme.find("```\n", at) - at);

  temp_dir dir;
  std::filesystem::copy(source + "/examples", dir.path);
  run_result run = run_tool(dir.path);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A sample file's CR LF shows in the README as the line end it is.
  std::string out = run.out.substr(run.out.find_first_not_of('\n'));
  std::erase(out, '\r');
  const std::string cut = "[…]\n";
  std::size_t from = 0;
  std::size_t piece_start = 0;
  for (bool last = false; !last;) {
    std::size_t piece_end = sample.find(cut, piece_start);
    last = piece_end == std::string::npos;
    std::string piece = sample.substr(
        piece_start, last ? std::string::npos : piece_end - piece_start);
    std::size_t found =
        last ? out.size() - piece.size() : out.find(piece, from);
    EXPECT_TRUE(found != std::string::npos && found >= from &&
                out.compare(found, piece.size(), piece) == 0 &&
                (piece_start != 0 || found == 0))
        << "not in the run's output, in its place:\n"
        << piece;
    from = found == std::string::npos ? from : found + piece.size();
    piece_start = piece_end + cut.size();
  }

  // The commands that CI runs are the ones the documents give.
  std::string guides = readme + read_file(source + "/CONTRIBUTING.md");
  std::istringstream ci(read_file(source + "/.ci/run"));
  for (std::string line; std::getline(ci, line);) {
    if (line.starts_with("make ") || line.starts_with("dpkg ")) {
      EXPECT_NE(guides.find(line), std::string::npos) << line;
    }
  }
}

// The README's table of lines before and after, read as one file, line
// by line as it stands: the left column is what the program is given,
// the right one what it writes, byte for byte.
TEST(Documents, TheReadmeTableIsWhatTheProgramDoes) {
  std::string readme =
      read_file(std::string(TIDY_PATHS_SOURCE_DIR) + "/README.md");
  const std::string marker = "<!-- before and after";
  std::size_t at = readme.find(marker);
  ASSERT_NE(at, std::string::npos) << "no table in the README";
  at = readme.find("```\n", at) + 4;
  std::istringstream table(readme.substr(at, readme.find("```\n", at) - at));
  std::string before, after;
  for (std::string row; std::getline(table, row);) {
    std::size_t gap = row.find("  ");
    ASSERT_NE(gap, std::string::npos) << row;
    before += row.substr(0, gap) + "\n";
    after += row.substr(row.find_first_not_of(' ', gap)) + "\n";
  }
  temp_dir dir;
  write_file(dir.file("table.txt"), before);
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("table.txt")), after);
}

// Root may write every file: a read-only one is converted, without a
// word, and keeps its mode.
TEST(Run, AsRootConvertsAReadOnlyFileAndKeepsItsMode) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root";
  temp_dir dir;
  write_file(dir.file("ro.txt"), "A\\B\n");
  ASSERT_EQ(chmod(dir.file("ro.txt").c_str(), 0444), 0);
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("ro.txt")), "a/b\n");
  struct stat info;
  ASSERT_EQ(stat(dir.file("ro.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST(Run, ReportsOnlyTheBannersInAnEmptyDirectory) {
  temp_dir dir;
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.out, empty_run_output());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST(Run, TakesTwoFilesOneAfterTheOther) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  write_file(dir.file("b.txt"), "x = C\\D\n");
  run_result run = run_tool(dir.path);
  std::string a = expected_turn("a.txt", "A\\B\n", "12456");
  std::string b = expected_turn("b.txt", "x = C\\D\n", "123456");
  // The search yields directory order, which is the file system's own.
  EXPECT_TRUE(run.out == expected_run_output(a + b) ||
              run.out == expected_run_output(b + a))
      << run.out;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\n");
  EXPECT_EQ(read_file(dir.file("b.txt")), "x = c/d\n");
}

TEST(Run, WritesEmptyAndUnchangedFilesBackAsTheyWere) {
  temp_dir dir;
  write_file(dir.file("empty.txt"), "");
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.out, expected_run_output(expected_turn("empty.txt", "", "")));
  EXPECT_EQ(read_file(dir.file("empty.txt")), "");

  write_file(dir.file("empty.txt"), "no paths here\n");
  run = run_tool(dir.path);
  EXPECT_EQ(run.out, expected_run_output(
                         expected_turn("empty.txt", "no paths here\n", "")));
  EXPECT_EQ(read_file(dir.file("empty.txt")), "no paths here\n");
}

TEST(Run, LeavesEntriesTheSearchDoesNotMatchAlone) {
  temp_dir dir;
  const std::string text = "Gfx\\Title.PCX\n";
  for (const char* name : {"notes.dat", "UPPER.TXT", ".x.txt", "a.txt.bak"}) {
    write_file(dir.file(name), text);
  }
  ASSERT_EQ(mkdir(dir.file("d.txt").c_str(), 0755), 0);
  write_file(dir.file("d.txt/inner.txt"), text);
  write_file(dir.file("m.txt"), "M\\N\n");
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.out,
            expected_run_output(expected_turn("m.txt", "M\\N\n", "12456")));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const char* name :
       {"notes.dat", "UPPER.TXT", ".x.txt", "a.txt.bak", "d.txt/inner.txt"}) {
    EXPECT_EQ(read_file(dir.file(name)), text) << name;
  }
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{".x.txt", "UPPER.TXT", "a.txt.bak",
                                      "d.txt", "m.txt", "notes.dat"}));
}

// A little more than the 4,096 files that a batch holds at most, so that
// the files are taken in two batches:
// each is loaded once and converted.
TEST(Run, TakesEachFileOfMoreThanOneBatchExactlyOnce) {
  temp_dir dir;
  const int count = 4096 + 104;
  for (int i = 0; i < count; ++i) {
    write_file(dir.file("f" + std::to_string(i) + ".txt"), "F\\G\n");
  }
  run_result run = run_tool(dir.path);
  ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 500);
  std::map<std::string, int> loaded = loaded_files(run.out);
  EXPECT_EQ(loaded.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(loaded[name], 1) << name;
    EXPECT_EQ(read_file(dir.file(name)), "f/g\n") << name;
  }
}

// Saving goes through a new file, so a write that fails cannot cost the
// original its content.
TEST(SavingFaults, AFailedWriteLeavesTheOriginalWhole) {
  temp_dir dir;
  std::string big;
  while (big.size() < 64 * 1024)
    big += "bitmap = Gfx\\Title.PCX\n";
  write_file(dir.file("big.txt"), big);
  write_file(dir.file("small.txt"), "A\\B\n");
  ASSERT_EQ(chmod(dir.file("small.txt").c_str(), 0640), 0);
  run_options options;
  options.file_size_limit = 16 * 1024;
  options.ignore_sigxfsz = true;
  options.stdout_path = "/dev/null";  // not bound by the limit
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.err,
            "tidy_paths: big.txt: not rewritten: File too large\n"
            "tidy_paths: 1 file not converted: big.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file("big.txt")), big);
  EXPECT_EQ(read_file(dir.file("small.txt")), "a/b\n");
  struct stat info;
  ASSERT_EQ(stat(dir.file("small.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"big.txt", "small.txt"}));
}

// Killed as it writes the new file (SIGKILL, which strace sends at the
// first write: with standard output on /dev/null that is the new file's),
// a run leaves the original whole.
TEST(SavingFaults, AProcessKilledMidWriteLeavesTheOriginalWhole) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  std::string big(64 * 1024, 'A');
  big += "\\B\n";
  write_file(dir.file("big.txt"), big);
  run_options options =
      traced({"-e", "trace=write", "-e", "inject=write:signal=SIGKILL"});
  options.stdout_path = "/dev/null";
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(read_file(dir.file("big.txt")), big);
  for (const std::string& name : list_dir(dir.path)) {
    EXPECT_TRUE(name == "big.txt" || name[0] == '.') << name;
  }
}

// A directory that may not be written keeps a file that needs a change
// as it was, which is reported; one that needs none is not written, and
// is no failure.
TEST(SavingFaults, AFileInADirectoryWithoutWriteAccess) {
  struct access_case {
    const char* text;
    const char* codes;
    const char* err;
    int exit_code;
  };
  for (access_case c :
       {access_case{"A\\B\n", "12456",
                    "tidy_paths: a.txt: not rewritten: Permission denied\n"
                    "tidy_paths: 1 file not converted: a.txt\n",
                    1},
        access_case{"gfx/title.pcx\n", "146", "", 0}}) {
    temp_dir dir;
    write_file(dir.file("a.txt"), c.text);
    run_options options = unprivileged(dir);
    if (!options.unavailable.empty())
      GTEST_SKIP() << options.unavailable;
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    run_result run = run_tool(dir.path, options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(read_file(dir.file("a.txt")), c.text);
    EXPECT_EQ(run.out,
              expected_run_output(expected_turn("a.txt", c.text, c.codes)));
  }
}

// A read that stops early must not be mistaken for the end of the file.
TEST(LoadingFaults, AFailedReadNeverOverwritesTheFile) {
  if (const char* why = why_fiu_cannot_inject())
    GTEST_SKIP() << why;
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  run_options options;
  options.prefix = {"fiu-run", "-x", "-c", "enable name=posix/io/rw/read"};
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.out.rfind("\nConverting to lower case...\n", 0), 0u);
  EXPECT_EQ(run.err.rfind("tidy_paths: a.txt: not read: ", 0), 0u) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file("a.txt")), "A\\B\n");
}

TEST(LoadingFaults, AnUnreadableFileIsReportedAndKept) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  write_file(dir.file("b.txt"), "C\\D\n");
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  ASSERT_EQ(chmod(dir.file("a.txt").c_str(), 0200), 0);
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.err,
            "tidy_paths: a.txt: not read: Permission denied\n"
            "tidy_paths: 1 file not converted: a.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("\nLoading File:a.txt\n"), std::string::npos);
  EXPECT_EQ(run.out.find("\nParsing File:a.txt\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nLower case conversion completed!\n"),
            std::string::npos);
  chmod(dir.file("a.txt").c_str(), 0600);
  EXPECT_EQ(read_file(dir.file("a.txt")), "A\\B\n");
  EXPECT_EQ(read_file(dir.file("b.txt")), "c/d\n");
}

// The search hands over every name as the bytes the directory holds,
// whatever they are: a lead byte that the library's own UTF-8 decoded to
// a value it then looped on for ever, an overlong '/', '.', NUL or 't' that
// it turned into another name, in the directory or out of it, a stray
// byte. Each such file is converted by its own name, once, and nothing
// else is opened: not the file outside, nor the twins that its altered
// name would stand for, a name the search does not match and a dot file.
TEST(HostileNames, EveryNameIsConvertedByItsOwnBytesAndLeadsNowhere) {
  temp_dir outside;
  const std::string kept = "C:\\GAMES\\Foo\n";
  write_file(outside.file("victim.sh"), kept);
  write_file(outside.file("victim.txt"), kept);
  auto overlong_slashes = [](const std::string& path) {
    std::string out;
    for (char c : path)
      out += c == '/' ? std::string("\xC0\xAF") : std::string(1, c);
    return out;
  };
  const std::string sibling =
      outside.path.substr(outside.path.rfind('/') + 1) + "\xC0\xAF";
  const std::vector<std::string> names = {
      // What hung the library's conversion.
      "q\xFD\x80\x80\x80\x80\x80.txt",
      "q\xFD\xBF\xBF\xBF\xBF\xBF.txt",
      "q\xFE\x81\x80\x80\x80\x80\x80.txt",
      "q\xFF\x80\x81\x80\x80\x80\x80\x80.txt",
      // Overlong '/', '.', NUL and 't', and the twins they made.
      overlong_slashes(outside.file("victim.sh")) + "\xC0\x80.txt",
      overlong_slashes(outside.file("victim.txt")),
      "\xC0\xAE\xC0\xAE\xC0\xAF" + sibling + "victim.txt",
      "normal.txt\xC0\x80.txt",
      "NOTES.TXT\xC0\x80.txt",
      "\xAEnotes.txt",
      "\xC1\xB4win.txt",
      "\xE0\x81\xB4win.txt",
      // Stray and cut sequences, a surrogate, past U+10FFFF.
      "\x80\xBF.txt",
      "caf\xE9.txt",
      "a\xC3.txt",
      "\xED\xA0\xBD.txt",
      "\xF4\x90\x80\x80.txt",
      // Ordinary names in UTF-8, and what the library once made of some.
      "normal.txt",
      "twin.txt",
      "caf^.txt",
      "caf\xC3\xA9.txt",
      "\xE6\x97\xA5\xE6\x9C\xAC.txt",
      "\xF0\x9F\x98\x80.txt",
  };
  temp_dir dir;
  for (const std::string& name : names)
    write_file(dir.file(name), "A\\B\n");
  for (const char* twin : {"NOTES.TXT", ".notes.txt"})
    write_file(dir.file(twin), kept);

  run_options options;
  options.timeout_seconds = 30;
  run_result run = run_tool(dir.path, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  std::map<std::string, int> each_once;
  for (const std::string& name : names) {
    each_once[name] = 1;
    EXPECT_EQ(read_file(dir.file(name)), "a/b\n") << name;
  }
  EXPECT_EQ(loaded_files(run.out), each_once) << run.out;
  EXPECT_EQ(read_file(dir.file("NOTES.TXT")), kept);
  EXPECT_EQ(read_file(dir.file(".notes.txt")), kept);
  EXPECT_EQ(read_file(outside.file("victim.sh")), kept);
  EXPECT_EQ(read_file(outside.file("victim.txt")), kept);
  EXPECT_EQ(list_dir(dir.path).size(), names.size() + 2);
  EXPECT_EQ(list_dir(outside.path),
            (std::vector<std::string>{"victim.sh", "victim.txt"}));
}

TEST(LoadingFaults, AFileLargerThanTheMemoryAllowedIsReportedAndKept) {
  if (const char* why = why_no_small_address_space())
    GTEST_SKIP() << why;
  temp_dir dir;
  std::string line = "Gfx\\Title.PCX\n";
  std::string big;
  while (big.size() < 96u << 20)
    big += line;
  write_file(dir.file("big.txt"), big);
  write_file(dir.file("small.txt"), line);
  run_options options;
  options.address_space_limit = 64u << 20;
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.err,
            "tidy_paths: big.txt: not read: Cannot allocate memory\n"
            "tidy_paths: 1 file not converted: big.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(read_file(dir.file("big.txt")), big);
  EXPECT_EQ(read_file(dir.file("small.txt")), "gfx/title.pcx\n");
}

// The last line of a run that left files unconverted counts them and names
// the first five, in the order they were reported; a skipped entry is no
// failure, and the commentary is that of the files converted alone.
TEST(Summary, NamesWhatWasNotConvertedAfterEverythingElse) {
  temp_dir dir;
  // Files that the search leaves out, for the runner may not write them:
  // each is reported, and never opened.
  for (char c = '1'; c <= '7'; ++c)
    write_file(dir.file(std::string("ro") + c + ".txt"), "A\\B\n");
  write_file(dir.file("gfx.txt"), "bitmap = Gfx\\Title.PCX\n");
  ASSERT_EQ(symlink("gfx.txt", dir.file("link.txt").c_str()), 0);
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  for (char c = '1'; c <= '7'; ++c)
    ASSERT_EQ(chmod(dir.file(std::string("ro") + c + ".txt").c_str(), 0444), 0);
  run_result run = run_tool(dir.path, options);

  std::vector<std::string> reported;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    const std::string start = "tidy_paths: ";
    const std::string end =
        ": not converted: read-only (chmod u+w to convert it)";
    if (line.starts_with(start) && line.ends_with(end))
      reported.push_back(
          line.substr(start.size(), line.size() - start.size() - end.size()));
  }
  ASSERT_EQ(reported.size(), 7u) << run.err;
  std::string first_five;
  for (std::size_t i = 0; i < 5; ++i)
    first_five += (i == 0 ? "" : ", ") + reported[i];
  EXPECT_TRUE(
      run.err.starts_with("tidy_paths: link.txt: skipped: symbolic link\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with(
      "tidy_paths: 7 files not converted: " + first_five + " and 2 more\n"))
      << run.err;
  EXPECT_EQ(lines_of(run.err).size(), 9u) << run.err;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, expected_run_output(expected_turn(
                         "gfx.txt", "bitmap = Gfx\\Title.PCX\n", "123455556")));
  EXPECT_EQ(read_file(dir.file("gfx.txt")), "bitmap = gfx/title.pcx\n");
}

TEST(SearchFaults, AnUnreadableDirectoryIsReported) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  run_options options = unprivileged(dir);
  if (!options.unavailable.empty())
    GTEST_SKIP() << options.unavailable;
  ASSERT_EQ(chmod(dir.path.c_str(), 0300), 0);
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.out, empty_run_output());
  EXPECT_EQ(run.err,
            "tidy_paths: .: not searched: Permission denied\n"
            "tidy_paths: directory not fully searched\n");
  EXPECT_EQ(run.exit_code, 1);
}

// The search matches any entry of a matching name; only regular files are
// taken, and the others are named as skipped without failing the run.
// None of them is opened (strace says, where it can trace), nor is any
// link followed: the one that leads to a file with bytes is refused by
// the open.
TEST(SpecialEntries, AreSkippedWithANoticeAndNeverFollowed) {
  temp_dir outer;
  ASSERT_EQ(mkdir(outer.file("dir").c_str(), 0755), 0);
  std::string dir = outer.file("dir");
  write_file(outer.file("outside.txt"), "Keep\\Me\n");
  ASSERT_EQ(mkfifo((dir + "/fifo.txt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero.txt").c_str()), 0);
  ASSERT_EQ(symlink("../outside.txt", (dir + "/out.txt").c_str()), 0);
  make_unix_socket(dir + "/sock.txt");
  write_file(dir + "/a.txt", "A\\B\n");
  std::set<std::string> expected = {
      "tidy_paths: fifo.txt: skipped: not a regular file",
      "tidy_paths: zero.txt: skipped: symbolic link",
      "tidy_paths: out.txt: skipped: symbolic link",
      "tidy_paths: sock.txt: skipped: not a regular file"};
  // A device of its own, as /dev/null is, where the runner may make one.
  if (mknod((dir + "/null.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    expected.insert("tidy_paths: null.txt: skipped: not a regular file");

  temp_dir trace;
  run_options options;
  if (strace_usable()) {
    options = traced({"-e", "trace=open,openat,openat2"});
    options.prefix[3] = trace.file("opens");
  }
  options.timeout_seconds = 20;
  run_result run = run_tool(dir, options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out,
            expected_run_output(expected_turn("a.txt", "A\\B\n", "12456")));
  EXPECT_EQ(lines_of(run.err), expected);
  EXPECT_EQ(run.exit_code, 0);
  if (!options.prefix.empty()) {
    const std::regex opened(
        R"re(^\d+ +open(at2?)?\(.*"(fifo|zero|out|sock|null)\.txt".* = \d+)re");
    std::istringstream calls(read_file(trace.file("opens")));
    for (std::string line; std::getline(calls, line);)
      EXPECT_FALSE(std::regex_search(line, opened)) << line;
  } else {
    std::printf("opens not traced: %s\n", why_strace_cannot_trace());
  }
  EXPECT_EQ(read_file(outer.file("outside.txt")), "Keep\\Me\n");
  EXPECT_TRUE(is_symlink(dir + "/out.txt"));
  EXPECT_TRUE(is_symlink(dir + "/zero.txt"));
  EXPECT_EQ(read_file(dir + "/a.txt"), "a/b\n");
}

TEST(OutputFaults, AFailingStandardOutputIsReportedButFilesAreConverted) {
  struct output_case {
    const char* stdout_path;
    bool close_stdout;
    const char* reason;
  };
  for (output_case c :
       {output_case{"/dev/full", false, "No space left on device"},
        output_case{"", true, "Bad file descriptor"}}) {
    temp_dir dir;
    write_file(dir.file("a.txt"), "A\\B\n");
    run_options options;
    options.stdout_path = c.stdout_path;
    options.close_stdout = c.close_stdout;
    run_result run = run_tool(dir.path, options);
    EXPECT_EQ(run.err, std::string("tidy_paths: stdout: ") + c.reason +
                           "\ntidy_paths: standard output incomplete\n");
    EXPECT_EQ(run.exit_code, 1);
    // With standard output closed, nothing meant for it may end up in
    // the file that happens to be open.
    EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
  }
}

// Starts the tool in `dir` with its standard output into a new pipe,
// whose read end is left in `read_end`.
void start_tool_into_pipe(const std::string& dir, running_tool& running,
                          int& read_end) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  run_options options;
  options.stdout_fd = pipe_ends[1];
  running = start_tool(dir, options);
  close(pipe_ends[1]);
  read_end = pipe_ends[0];
}

// A reader that goes away, as head does, ends the commentary, not the
// conversion.
TEST(OutputFaults, AReaderThatGoesAwayStopsOnlyTheCommentary) {
  temp_dir dir;
  for (int i = 0; i < 20; ++i)
    write_file(dir.file("f" + std::to_string(i) + ".txt"), "A\\B\n");
  running_tool running;
  int read_end = -1;
  ASSERT_NO_FATAL_FAILURE(start_tool_into_pipe(dir.path, running, read_end));
  close(read_end);
  run_result run = wait_tool(running);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err,
            "tidy_paths: stdout: Broken pipe\n"
            "tidy_paths: standard output incomplete\n");
  EXPECT_EQ(run.exit_code, 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read_file(dir.file("f" + std::to_string(i) + ".txt")), "a/b\n");
  }
}

// With standard output on /dev/null, where nothing can be seen, the run
// makes no commentary; the files, standard error and exit status are
// those of a run whose commentary goes to a file, and one to a pipe gets
// the commentary that the file gets.
TEST(Run, ConvertsTheSameWhateverStandardOutputIs) {
  std::mt19937 random(7);
  const char alphabet[] = "aZ\\/ =\nQx.";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 30; ++i) {
    std::string text;
    std::size_t size = random() % (i < 5 ? 40000 : 3000);
    for (std::size_t k = 0; k < size; ++k) {
      // Long stretches of letters, so that runs reach their limit.
      text += random() % 4 == 0 ? alphabet[random() % (sizeof alphabet - 1)]
                                : static_cast<char>('A' + random() % 26);
    }
    files.emplace_back("f" + std::to_string(i) + ".txt", text);
  }
  auto fill = [&files](const temp_dir& dir) {
    for (const auto& [name, text] : files)
      write_file(dir.file(name), text);
  };
  temp_dir to_null, to_file, to_pipe;
  fill(to_null);
  fill(to_file);
  fill(to_pipe);
  // To /dev/null the commentary is not even made: the run writes nothing
  // there but the prompt of its pause, which with no terminal to read
  // waits for nothing.
  temp_dir trace;
  run_options null_options;
  null_options.stdout_path = "/dev/null";
  const bool tracing = strace_usable();
  if (tracing) {
    null_options = traced({});
    null_options.stdout_path = "/dev/null";
    null_options.prefix = {"strace",
                           "-s",
                           "64",
                           "-o",
                           trace.file("calls"),
                           "-e",
                           "trace=write,writev,pwrite64"};
  } else {
    std::printf("%s: writes to /dev/null not counted\n",
                why_strace_cannot_trace());
  }
  run_result quiet = run_tool(to_null.path, null_options);
  if (tracing) {
    for (const std::string& line : lines_of(read_file(trace.file("calls")))) {
      EXPECT_FALSE(
          (line.starts_with("write(1,") || line.starts_with("writev(1,")) &&
          !line.starts_with(
              R"(write(1, "Press any key to continue . . . \n", 33))"))
          << line;
    }
  }
  run_result logged = run_tool(to_file.path);

  running_tool running;
  int read_end = -1;
  ASSERT_NO_FATAL_FAILURE(
      start_tool_into_pipe(to_pipe.path, running, read_end));
  std::string piped;
  char block[65536];
  for (ssize_t n; (n = read(read_end, block, sizeof block)) > 0;)
    piped.append(block, static_cast<std::size_t>(n));
  close(read_end);
  run_result through_pipe = wait_tool(running);

  for (const run_result* run : {&quiet, &logged, &through_pipe}) {
    EXPECT_EQ(run->err, "");
    EXPECT_EQ(run->exit_code, 0);
  }
  EXPECT_EQ(piped, logged.out);
  EXPECT_EQ(loaded_files(logged.out).size(), files.size());
  for (const auto& [name, text] : files) {
    std::string expected = text;
    if (!expected.empty() && expected.back() != '\n')
      expected += '\n';
    model_normalize_path_text_alone(expected);
    EXPECT_EQ(read_file(to_null.file(name)), expected) << name;
    EXPECT_EQ(read_file(to_file.file(name)), expected) << name;
    EXPECT_EQ(read_file(to_pipe.file(name)), expected) << name;
  }
}

// A log redirected into the directory under a matching name is written
// by the run, never converted by it.
TEST(Run, NeverTakesItsOwnOutputForInput) {
  struct own_case {
    const char* name;
    bool is_stdout;
    const char* notice;
  };
  for (own_case c : {own_case{"log.txt", true,
                              "tidy_paths: log.txt: skipped: it is the "
                              "standard output\n"},
                     own_case{"errors.txt", false,
                              "tidy_paths: errors.txt: skipped: it is the "
                              "standard error\n"}}) {
    temp_dir dir;
    write_file(dir.file("a.txt"), "A\\B\n");
    write_file(dir.file(c.name), "");
    run_options options;
    (c.is_stdout ? options.stdout_path : options.stderr_path) =
        dir.file(c.name);
    run_result run = run_tool(dir.path, options);
    std::string out = c.is_stdout ? read_file(dir.file(c.name)) : run.out;
    std::string err = c.is_stdout ? run.err : read_file(dir.file(c.name));
    EXPECT_EQ(out,
              expected_run_output(expected_turn("a.txt", "A\\B\n", "12456")));
    EXPECT_EQ(err, c.notice);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\n");
  }
}

struct timespec file_mtime(const std::string& path) {
  struct stat info = {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

// A file whose conversion is its own bytes keeps its inode, its times and
// its hard links; one that lacks only its final line feed gets it.
TEST(Run, LeavesAFileThatNeedsNoChangeUntouched) {
  temp_dir dir;
  std::string tidy = "bitmap = gfx/title.pcx\n";
  write_file(dir.file("tidy.txt"), tidy);
  ASSERT_EQ(link(dir.file("tidy.txt").c_str(), dir.file("tidy.bak").c_str()),
            0);
  const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("tidy.txt").c_str(), long_ago, 0), 0);
  struct stat before;
  ASSERT_EQ(stat(dir.file("tidy.txt").c_str(), &before), 0);
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.out,
            expected_run_output(expected_turn("tidy.txt", tidy, "1346")));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  struct stat after;
  ASSERT_EQ(stat(dir.file("tidy.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mtim.tv_sec, long_ago[1].tv_sec);
  EXPECT_EQ(read_file(dir.file("tidy.txt")), tidy);

  temp_dir other;
  write_file(other.file("short.txt"), "gfx/title.pcx");
  ASSERT_EQ(utimensat(AT_FDCWD, other.file("short.txt").c_str(), long_ago, 0),
            0);
  run = run_tool(other.path);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(other.file("short.txt")), "gfx/title.pcx\n");
  EXPECT_NE(file_mtime(other.file("short.txt")).tv_sec, long_ago[1].tv_sec);
}

// Two names of one file both come out converted, as two files: a
// replacement cannot keep a link, and replacing the first name must not
// make the second look changed by another program.
TEST(Run, ConvertsEveryNameOfAFileWithSeveralNames) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "a = B\\C.PCX\n");
  ASSERT_EQ(link(dir.file("a.txt").c_str(), dir.file("b.txt").c_str()), 0);
  ASSERT_EQ(link(dir.file("a.txt").c_str(), dir.file("c.txt").c_str()), 0);
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(read_file(dir.file(name)), "a = b/c.pcx\n") << name;
    EXPECT_EQ(loaded_files(run.out)[name], 1) << name;
  }
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// Times that no 64-bit count of nanoseconds holds are times all the same.
TEST(Run, ConvertsAFileWithATimeFarInTheFuture) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  const std::int64_t year_2300 = 10413792000;
  const struct timespec far[2] = {{static_cast<time_t>(year_2300), 5},
                                  {static_cast<time_t>(year_2300), 5}};
  if (utimensat(AT_FDCWD, dir.file("a.txt").c_str(), far, 0) != 0 ||
      file_mtime(dir.file("a.txt")).tv_sec != year_2300) {
    GTEST_SKIP() << "no such times on " << dir.path;
  }
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\n");
}

// A user who may write a file but cannot give its replacement the file's
// owner and group leaves it as it is: a file of the user's own would let
// other people in and shut its group out.
TEST(SavingFaults, AFileWhoseOwnerOrGroupCannotBeKeptIsLeftAsItIs) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to make files of other owners";
  struct owner_case {
    uid_t owner;
    gid_t group;
    const char* err;
  };
  for (owner_case c :
       {owner_case{0, 0,
                   "tidy_paths: f.txt: not rewritten: its owner cannot be "
                   "kept\ntidy_paths: 1 file not converted: f.txt\n"},
        owner_case{nobody, 0,
                   "tidy_paths: f.txt: not rewritten: its group cannot be "
                   "kept\ntidy_paths: 1 file not converted: f.txt\n"},
        // Of another owner, in the runner's own group.
        owner_case{0, static_cast<gid_t>(nobody),
                   "tidy_paths: f.txt: not rewritten: its owner cannot be "
                   "kept\ntidy_paths: 1 file not converted: f.txt\n"}}) {
    temp_dir dir;
    write_file(dir.file("f.txt"), "A\\B\n");
    run_options options = unprivileged(dir);
    if (!options.unavailable.empty())
      GTEST_SKIP() << options.unavailable;
    ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.file("f.txt").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dir.file("f.txt").c_str(), 0666), 0);
    run_result run = run_tool(dir.path, options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(dir.file("f.txt")), "A\\B\n");
    struct stat info;
    ASSERT_EQ(stat(dir.file("f.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"f.txt"});
  }
}

// The attributes of a file, as text: its access ACL and its user
// attributes.
std::string acl_text(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr)
    return "";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

std::string user_attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, size);
}

// A file with a named user in its ACL and an attribute of its own, both
// set where the file system has them; empty when it has not.
std::string make_file_with_attributes(const temp_dir& dir) {
  std::string path = dir.file("a.txt");
  write_file(path, "Gfx\\Title.PCX\n");
  if (chmod(path.c_str(), 0640) != 0)
    return "";
  acl_t acl = acl_from_text("u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
  bool set = acl != nullptr &&
             acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0 &&
             setxattr(path.c_str(), "user.origin", "win", 3, 0) == 0;
  acl_free(acl);
  return set ? path : "";
}

TEST(Attributes, TheAclAndExtendedAttributesAreKept) {
  temp_dir dir;
  std::string path = make_file_with_attributes(dir);
  if (path.empty())
    GTEST_SKIP() << "no ACLs or user attributes on " << dir.path;
  std::string acl = acl_text(path);
  ASSERT_EQ(acl, "user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---");
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(path), "gfx/title.pcx\n");
  EXPECT_EQ(acl_text(path), acl);
  EXPECT_EQ(user_attribute(path, "user.origin"), "win");
}

// The setuid, setgid and sticky bits are no part of an ACL: copying one
// sets the permission bits alone, and the special bits must be put back
// after it. Once more as an unprivileged owner, whose writes to a file
// clear its setuid and setgid bits, and who may set the setgid bit only
// on a file of a group of their own.
TEST(Attributes, SpecialBitsAreKeptBesideAnAclAndAnAttribute) {
  struct special_case {
    mode_t mode;
    const char* acl;
  };
  for (bool unprivileged_owner : {false, true}) {
    for (special_case c :
         {special_case{02755, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"},
          special_case{04755, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"},
          special_case{01644, "u::rw-,u:65534:r--,g::r--,m::r--,o::r--"}}) {
      SCOPED_TRACE(testing::Message()
                   << std::oct << c.mode
                   << (unprivileged_owner ? ", unprivileged" : ""));
      temp_dir dir;
      std::string path = dir.file("a.txt");
      write_file(path, "Gfx\\Title.PCX\n");
      run_options options;
      if (unprivileged_owner) {
        options = unprivileged(dir);
        if (!options.unavailable.empty())
          GTEST_SKIP() << options.unavailable;
      }
      acl_t acl = acl_from_text(c.acl);
      bool set = acl != nullptr &&
                 acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0 &&
                 setxattr(path.c_str(), "user.origin", "win", 3, 0) == 0;
      acl_free(acl);
      if (!set)
        GTEST_SKIP() << "no ACLs or user attributes on " << dir.path;
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      struct stat before;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      if ((before.st_mode & 07777) != c.mode)
        GTEST_SKIP() << "no mode " << std::oct << c.mode << " on " << dir.path;
      std::string acl_before = acl_text(path);
      ASSERT_NE(acl_before.find("user:nobody:"), std::string::npos);
      run_result run = run_tool(dir.path, options);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(read_file(path), "gfx/title.pcx\n");
      struct stat after;
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(acl_text(path), acl_before);
      EXPECT_EQ(user_attribute(path, "user.origin"), "win");
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
    }
  }
}

// An NFSv4 ACL is an attribute that the system's list of attributes to
// copy leaves to the copying of permissions, which knows POSIX ACLs only.
// No NFS mount is at hand: strace makes the original say that it has one
// (the fourth and fifth attribute reads, after the POSIX ACL's and the
// user attribute's), which this file system then cannot take.
TEST(Attributes, AnNfs4AclIsCarriedOrTheOriginalStays) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  std::string path = dir.file("a.txt");
  write_file(path, "Gfx\\Title.PCX\n");
  if (setxattr(path.c_str(), "user.origin", "win", 3, 0) != 0)
    GTEST_SKIP() << "no user attributes on " << dir.path;
  run_result run =
      run_tool(dir.path, traced({"-e", "trace=fgetxattr", "-e",
                                 "inject=fgetxattr:retval=8:when=4..5"}));
  EXPECT_EQ(run.err,
            "tidy_paths: a.txt: not rewritten: Operation not supported\n"
            "tidy_paths: 1 file not converted: a.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(path), "Gfx\\Title.PCX\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

// A directory's default ACL is for new files; a replaced file keeps the
// access it had.
TEST(Attributes, AFileWithoutAnAclGetsNoneFromTheDirectory) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  write_file(path, "Gfx\\Title.PCX\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  acl_t acl = acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
  bool set = acl != nullptr &&
             acl_set_file(dir.path.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
  acl_free(acl);
  if (!set)
    GTEST_SKIP() << "no ACLs on " << dir.path;
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(path), "gfx/title.pcx\n");
  EXPECT_EQ(acl_text(path), "user::rw-,group::r--,other::r--");
}

// A minimal default ACL (no named entry, no mask) masks a new file's mode
// in place of the umask, and leaves no attribute on it to be seen: each
// file still keeps the mode it had.
TEST(Attributes, AMinimalDefaultAclChangesNoFilesMode) {
  temp_dir dir;
  acl_t acl = acl_from_text("u::rwx,g::r-x,o::---");
  bool set = acl != nullptr &&
             acl_set_file(dir.path.c_str(), ACL_TYPE_DEFAULT, acl) == 0;
  acl_free(acl);
  if (!set)
    GTEST_SKIP() << "no ACLs on " << dir.path;
  const std::map<std::string, mode_t> modes = {
      {"a.txt", 0644}, {"b.txt", 0600}, {"c.txt", 0666}};
  for (const auto& [name, mode] : modes) {
    write_file(dir.file(name), "Gfx\\Title.PCX\n");
    ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
  }
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const auto& [name, mode] : modes) {
    struct stat info;
    ASSERT_EQ(stat(dir.file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << name;
    EXPECT_EQ(read_file(dir.file(name)), "gfx/title.pcx\n");
  }
}

// Adds flags to each path, and takes them away again at the end, so that
// the scratch directory can go.
struct flagged_paths {
  ~flagged_paths() {
    for (const auto& [path, flags] : before)
      set_inode_flags(path, flags);
  }
  bool add(const std::string& path, long flags) {
    long was = inode_flags(path);
    if (was < 0 || !set_inode_flags(path, was | flags))
      return false;
    before.emplace_back(path, was);
    return true;
  }
  std::vector<std::pair<std::string, long>> before;
};

// An immutable or append-only file, or one in an append-only directory,
// cannot be replaced: it is refused for that reason before any new file
// is made, and stays as it was.
TEST(InodeFlags, WhatCannotBeReplacedIsRefusedBeforeAnythingIsMade) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("appending").c_str(), 0755), 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "appending/d.txt"})
    write_file(dir.file(name), "A\\B\n");
  flagged_paths flagged;
  if (!flagged.add(dir.file("a.txt"), FS_IMMUTABLE_FL) ||
      !flagged.add(dir.file("b.txt"), FS_APPEND_FL) ||
      !flagged.add(dir.file("appending"), FS_APPEND_FL)) {
    GTEST_SKIP() << "immutable and append-only flags cannot be set here "
                    "(they need root, and a file system that has them)";
  }
  run_result run = run_tool(dir.path);
  EXPECT_EQ(
      lines_of(without_summary(run.err, "tidy_paths: 2 files not converted: ")),
      (std::set<std::string>{
          "tidy_paths: a.txt: not rewritten: it is immutable",
          "tidy_paths: b.txt: not rewritten: it is append-only"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file("a.txt")), "A\\B\n");
  EXPECT_EQ(read_file(dir.file("b.txt")), "A\\B\n");
  EXPECT_EQ(read_file(dir.file("c.txt")), "a/b\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"a.txt", "appending", "b.txt", "c.txt"}));

  run = run_tool(dir.file("appending"));
  EXPECT_EQ(run.err,
            "tidy_paths: d.txt: not rewritten: its directory is append-only\n"
            "tidy_paths: 1 file not converted: d.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file("appending/d.txt")), "A\\B\n");
  EXPECT_EQ(list_dir(dir.file("appending")), std::vector<std::string>{"d.txt"});
}

// The flags that the owner may set come with the file.
TEST(InodeFlags, NoDumpAndNoAccessTimeAreCarriedOver) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "A\\B\n");
  write_file(dir.file("b.txt"), "A\\B\n");
  flagged_paths flagged;
  if (!flagged.add(dir.file("a.txt"), FS_NODUMP_FL | FS_NOATIME_FL))
    GTEST_SKIP() << "no inode flags on " << dir.path;
  long plain = inode_flags(dir.file("b.txt"));
  long flags = inode_flags(dir.file("a.txt"));
  run_result run = run_tool(dir.path);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\n");
  EXPECT_EQ(inode_flags(dir.file("a.txt")), flags);
  EXPECT_EQ(inode_flags(dir.file("b.txt")), plain);

  // Where the new file cannot take them, the original stays. The fourth
  // ioctl is the one that sets them, after the directory's, the
  // original's and the new file's flags were read.
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir refused;
  write_file(refused.file("a.txt"), "A\\B\n");
  ASSERT_TRUE(flagged.add(refused.file("a.txt"), FS_NODUMP_FL));
  flags = inode_flags(refused.file("a.txt"));
  run = run_tool(refused.path, traced({"-e", "trace=ioctl", "-e",
                                       "inject=ioctl:error=EPERM:when=4"}));
  EXPECT_EQ(run.err,
            "tidy_paths: a.txt: not rewritten: its file flags cannot be kept\n"
            "tidy_paths: 1 file not converted: a.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(refused.file("a.txt")), "A\\B\n");
  EXPECT_EQ(inode_flags(refused.file("a.txt")), flags);
  EXPECT_EQ(list_dir(refused.path), std::vector<std::string>{"a.txt"});
}

// What cannot be carried over must not be dropped: the file stays.
TEST(Attributes, AnAttributeThatCannotBeCarriedOverKeepsTheOriginal) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  temp_dir dir;
  std::string path = make_file_with_attributes(dir);
  if (path.empty())
    GTEST_SKIP() << "no ACLs or user attributes on " << dir.path;
  std::string acl = acl_text(path);
  run_result run = run_tool(dir.path, traced({"-e", "trace=fsetxattr", "-e",
                                              "inject=fsetxattr:error=EPERM"}));
  EXPECT_EQ(run.err,
            "tidy_paths: a.txt: not rewritten: Operation not permitted\n"
            "tidy_paths: 1 file not converted: a.txt\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(path), "Gfx\\Title.PCX\n");
  EXPECT_EQ(acl_text(path), acl);
  EXPECT_EQ(user_attribute(path, "user.origin"), "win");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

// Another program writes to the file while the run holds its converted
// text: the durability barrier is held back long enough for it. Its
// change is kept whether it changes the size, keeps it, or even puts the
// time of the content back as it was.
TEST(SavingFaults, AChangeByAnotherProgramDuringTheRunIsKept) {
  if (!strace_usable())
    GTEST_SKIP() << why_strace_cannot_trace();
  enum class writer { new_size, same_size, same_size_and_time };
  for (writer how :
       {writer::new_size, writer::same_size, writer::same_size_and_time}) {
    SCOPED_TRACE(static_cast<int>(how));
    temp_dir dir;
    write_file(dir.file("a.txt"), "A\\B\n");
    struct stat loaded;
    ASSERT_EQ(stat(dir.file("a.txt").c_str(), &loaded), 0);
    run_options options =
        traced({"-e", "trace=fsync,fdatasync,syncfs", "-e",
                "inject=fsync,fdatasync,syncfs:delay_enter=1000000"});
    running_tool running = start_tool(dir.path, options);
    ASSERT_TRUE(
        wait_for_text(running.capture->file("stdout"), "Parsing File:a.txt\n"));
    const std::string theirs = how == writer::new_size
                                   ? "Their own text, written meanwhile\n"
                                   : "X\\Y\n";
    // In place, as an editor that keeps the file open would.
    int fd = open(dir.file("a.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0),
              static_cast<ssize_t>(theirs.size()));
    if (how == writer::same_size_and_time) {
      const struct timespec times[2] = {loaded.st_atim, loaded.st_mtim};
      ASSERT_EQ(futimens(fd, times), 0);
    }
    close(fd);
    run_result run = wait_tool(running);
    EXPECT_EQ(run.err,
              "tidy_paths: a.txt: not rewritten: file changed while being "
              "converted\ntidy_paths: 1 file not converted: a.txt\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(dir.file("a.txt")), theirs);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
  }
}

}  // namespace

namespace {

// The final pause, on a terminal: the run waits there for one key and
// leaves the terminal's settings as it found them. Standard output goes to
// a file, a pipe, or the terminal itself; what the terminal receives is
// gathered from its master side as the run goes on.
class PauseOnATerminal : public testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    ASSERT_EQ(tcgetattr(master_, &before_), 0);
    out_path_ = capture_.file("stdout");
    status_path_ = capture_.file("status");
    job_path_ = capture_.file("job");
    write_file(out_path_, "");
    write_file(status_path_, "");
    write_file(job_path_, "");
    if (output_into_pipe()) {
      ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
      ASSERT_EQ(fcntl(pipe_[0], F_SETFL, O_NONBLOCK), 0);
      if (pipe_reader_gone()) {
        close(pipe_[0]);
        pipe_[0] = -1;
      }
    }
    ASSERT_EQ(pipe2(commands_, O_CLOEXEC), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0)
      run_on_terminal();
    child_session_ = child_;
    close(commands_[0]);
    commands_[0] = -1;
    if (output_into_pipe()) {
      close(pipe_[1]);
      pipe_[1] = -1;
    }
  }

  void TearDown() override {
    if (pid_t tool = job(); tool > 0)
      kill(-tool, SIGKILL);
    if (child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0) {
      kill(-child_session_, SIGKILL);
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(master_);
    close(commands_[1]);
    if (pipe_[0] >= 0)
      close(pipe_[0]);
  }

  // Whether standard output is the terminal too, as in most runs.
  virtual bool output_on_terminal() const { return false; }
  // Whether standard output is a pipe, which the test reads, rather than
  // a file.
  virtual bool output_into_pipe() const { return false; }
  // Whether that pipe has no reader from the start, as after head -c 10.
  virtual bool pipe_reader_gone() const { return false; }
  // Whether the run is a job of a session that goes on after it, as under
  // an interactive shell, rather than the session's leader itself, whose
  // end would hang up the terminal and so end whatever it left behind.
  virtual bool run_as_a_job() const { return false; }
  // Whether that job is started in the background (tidy_paths &).
  virtual bool job_in_background() const { return false; }

  [[noreturn]] void run_on_terminal() {
    setsid();
    int tty = open(ptsname(master_), O_RDWR);
    int out = output_on_terminal() ? dup(tty)
              : output_into_pipe()
                  ? dup(pipe_[1])
                  : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (tty < 0 || out < 0 || chdir(dir_.path.c_str()) != 0)
      _exit(127);
    dup2(tty, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    close(tty);
    close(out);
    close(master_);
    if (!run_as_a_job())
      exec_built_tool();
    run_as_job_control_shell();
  }

  // As a job-control shell runs a job: a group of its own, put in the
  // terminal's foreground unless it is started in the background, its
  // number in a file, and its state in another ("stopped", then "" once
  // the test has it continued, and at last how it ended). Once it has
  // stopped, the shell takes the foreground back, as shells do, and
  // waits for the test's command: 'f' gives the job the foreground again
  // and continues it (fg); 'k' sends it SIGTERM, then SIGCONT (kill %1).
  // The terminal's settings it leaves as the job left them.
  [[noreturn]] void run_as_job_control_shell() {
    std::signal(SIGTTOU, SIG_IGN);
    const bool foreground = !job_in_background();
    pid_t tool = fork();
    if (tool == 0) {
      close(commands_[0]);
      setpgid(0, 0);
      if (foreground)
        tcsetpgrp(STDIN_FILENO, getpid());
      std::signal(SIGTTOU, SIG_DFL);
      exec_built_tool();
    }
    setpgid(tool, tool);
    write_file(job_path_, std::to_string(tool));
    int status = 0;
    while (waitpid(tool, &status, WUNTRACED) == tool && WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      write_file(status_path_, "stopped");
      char command = 0;
      if (read(commands_[0], &command, 1) != 1)
        break;
      write_file(status_path_, "");
      if (command == 'f') {
        tcsetpgrp(STDIN_FILENO, tool);
        kill(-tool, SIGCONT);
      } else {
        kill(-tool, SIGTERM);
        kill(-tool, SIGCONT);
      }
    }
    std::string ended = WIFSIGNALED(status)
                            ? "signal " + std::to_string(WTERMSIG(status))
                            : "exit " + std::to_string(WEXITSTATUS(status));
    write_file(status_path_, ended);
    for (;;)
      pause();
  }

  // Gathers what the terminal has received, waiting up to `ms`.
  // Once no process has the terminal open, the master side polls ready
  // with nothing to read: the wait is then a sleep.
  void read_terminal(int ms) {
    struct pollfd ready = {master_, POLLIN, 0};
    char bytes[4096];
    ssize_t got = poll(&ready, 1, ms) == 1 && (ready.revents & POLLIN) != 0
                      ? read(master_, bytes, sizeof bytes)
                      : 0;
    if (got > 0)
      shown_.append(bytes, static_cast<std::size_t>(got));
    else if (ready.revents != 0)
      usleep(static_cast<useconds_t>(ms) * 1000);
  }

  bool wait_for_prompt() {
    for (int i = 0; i < 2000; ++i) {
      read_terminal(5);
      const std::string seen = output_on_terminal() ? shown_ : output();
      if (seen.find("Press any key") != std::string::npos)
        return true;
    }
    return false;
  }

  // Whether the terminal's local modes are `wanted` (a mask of ECHO and
  // ICANON), as the pause sets them or gives them back; waits up to 10 s.
  bool wait_for_local_modes(tcflag_t wanted) {
    for (int i = 0; i < 2000; ++i) {
      struct termios now;
      if (tcgetattr(master_, &now) == 0 &&
          (now.c_lflag & (ECHO | ICANON)) == wanted) {
        return true;
      }
      read_terminal(5);
    }
    return false;
  }

  // The pause is ready for its key: the terminal reads single keys
  // without echo.
  bool wait_for_single_keys() { return wait_for_local_modes(0); }

  bool wait_for_settings_given_back() {
    return wait_for_local_modes(before_.c_lflag & (ECHO | ICANON));
  }

  // The exit status, or -1 when the run has not ended in time; 128 when a
  // signal ended it, which `status_` tells.
  int wait_for_exit(int tries) {
    for (int i = 0; i < tries; ++i) {
      if (waitpid(child_, &status_, WNOHANG) == child_) {
        child_ = -1;
        // What is still on its way to the master side.
        for (int j = 0; j < 20; ++j)
          read_terminal(5);
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128;
      }
      read_terminal(5);
    }
    return -1;
  }

  // How the run ended, as "exit N" or "signal N"; empty when it has not
  // in time.
  std::string wait_for_end() {
    if (!run_as_a_job()) {
      int code = wait_for_exit(2000);
      if (code < 0)
        return "";
      return code == 128 ? "signal " + std::to_string(WTERMSIG(status_))
                         : "exit " + std::to_string(code);
    }
    for (int i = 0; i < 2000; ++i) {
      std::string state = read_file(status_path_);
      if (!state.empty() && state != "stopped") {
        // What is still on its way to the master side.
        for (int j = 0; j < 20; ++j)
          read_terminal(5);
        return state;
      }
      read_terminal(5);
    }
    return "";
  }

  // Whether the job has stopped, as its shell has seen.
  bool wait_for_job_stop() {
    for (int i = 0; i < 2000; ++i) {
      if (read_file(status_path_) == "stopped")
        return true;
      read_terminal(5);
    }
    return false;
  }

  // Gives the job's shell a command, once the job has stopped.
  void command_shell(char command) {
    ASSERT_EQ(write(commands_[1], &command, 1), 1);
  }

  // The run's own process: the session's leader, or the job.
  pid_t job() {
    if (!run_as_a_job())
      return child_;
    std::string pid = read_file(job_path_);
    return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
  }

  // Whether the run has stopped: a stop has no other event to wait for
  // where no shell waits for it, so /proc is asked, up to 10 s.
  bool wait_for_stopped_state(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      if (process_state(pid) == 'T')
        return true;
      read_terminal(5);
    }
    return false;
  }

  // Whether any process of the run's session is left but its leader;
  // waits up to `ms` for them to go, since one that was ended is gone only
  // once its parent has reaped it, which on a loaded machine can take a
  // while.
  bool session_has_processes(int ms = 2000) {
    for (int waited = 0;; waited += 10) {
      if (!session_has_others()) {
        // What the last of them wrote may still be on its way.
        for (int i = 0; i < 10; ++i)
          read_terminal(5);
        return false;
      }
      if (waited >= ms)
        return true;
      read_terminal(10);
    }
  }

  // What standard output has received so far, when it is not the
  // terminal.
  std::string output() {
    if (!output_into_pipe())
      return read_file(out_path_);
    char bytes[4096];
    ssize_t got;
    while (pipe_[0] >= 0 && (got = read(pipe_[0], bytes, sizeof bytes)) > 0)
      piped_.append(bytes, static_cast<std::size_t>(got));
    return piped_;
  }

  // Whether a process other than the session's leader is in the run's
  // session: the run's own children, where it is the leader, or the job
  // and its children.
  bool session_has_others() {
    for (const std::string& entry : list_dir("/proc")) {
      if (entry.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(entry) == child_session_) {
        continue;
      }
      std::string stat;
      try {
        stat = read_file("/proc/" + entry + "/stat");
      } catch (const std::exception&) {
        continue;  // gone meanwhile
      }
      // pid (comm) state ppid pgrp session ...
      std::istringstream fields(stat.substr(stat.rfind(')') + 1));
      std::string state;
      long ppid = 0, group = 0, session = 0;
      fields >> state >> ppid >> group >> session;
      if (session == child_session_ && state != "Z")
        return true;
    }
    return false;
  }

  void expect_terminal_restored() {
    struct termios after;
    ASSERT_EQ(tcgetattr(master_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before_.c_cc[VTIME]);
  }

  temp_dir dir_;
  temp_dir capture_;
  std::string out_path_;
  std::string status_path_;
  std::string job_path_;
  std::string shown_;  // what the terminal received
  std::string piped_;  // what the pipe of standard output received
  int pipe_[2] = {-1, -1};
  int commands_[2] = {-1, -1};  // to the job's shell
  int master_ = -1;
  pid_t child_ = -1;
  pid_t child_session_ = -1;
  int status_ = 0;
  struct termios before_;
};

// A terminal line end, as the terminal's output processing makes it.
std::string on_terminal(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n')
      shown += '\r';
    shown += c;
  }
  return shown;
}

const std::string prompt = "Press any key to continue . . . ";

// One key ends the wait, and so do Ctrl-C and Ctrl-\, which end the run by
// their signal, as before the pause, so that a script around it stops
// too. Each leaves the terminal as it was, with one line end after the
// prompt. With standard output in a log, the prompt and that line end show
// on the terminal that is read as well, and the log gets exactly its own
// bytes. While the run waits, it has no child.
struct ending_key {
  const char* name;
  const char* key;
  const char* ended;
};

void PrintTo(const ending_key& key, std::ostream* out) {
  *out << key.name;
}

class EndingTheWait : public PauseOnATerminal,
                      public testing::WithParamInterface<ending_key> {};

TEST_P(EndingTheWait, RestoresTheTerminalAndEndsTheLineOnce) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  EXPECT_EQ(waitpid(child_, nullptr, WNOHANG), 0) << "did not wait for a key";
  EXPECT_FALSE(session_has_others()) << "the run has a child while it waits";
  ASSERT_EQ(write(master_, GetParam().key, 1), 1);
  EXPECT_EQ(wait_for_end(), GetParam().ended);
  expect_terminal_restored();
  EXPECT_EQ(shown_, on_terminal(prompt + "\n"));
  EXPECT_EQ(read_file(out_path_), empty_run_output());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EndingTheWait,
    testing::Values(ending_key{"Key", "k", "exit 0"},
                    ending_key{"Interrupt", "\x03", "signal 2"},
                    ending_key{"Quit", "\x1c", "signal 3"}),
    [](const testing::TestParamInfo<ending_key>& info) {
      return std::string(info.param.name);
    });

// A run stopped at its pause from outside (SIGSTOP) comes back to a
// terminal that its shell has set to read lines again: one key still ends
// the wait.
TEST_F(PauseOnATerminal, AfterAStopOneKeyStillEndsTheWait) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  ASSERT_EQ(kill(child_, SIGSTOP), 0);
  ASSERT_TRUE(wait_for_stopped_state(child_));
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &before_), 0);
  ASSERT_EQ(kill(child_, SIGCONT), 0);
  ASSERT_TRUE(wait_for_single_keys()) << "does not read single keys again";
  ASSERT_EQ(write(master_, "k", 1), 1);
  EXPECT_EQ(wait_for_exit(2000), 0) << "one key did not end the wait";
  expect_terminal_restored();
  EXPECT_EQ(shown_, on_terminal(prompt + "\n"));
}

class PauseWithOutputOnTheTerminal : public PauseOnATerminal {
 protected:
  bool output_on_terminal() const override { return true; }
};

// The run that almost every user sees: everything on the terminal, with
// one prompt and one line end after it.
TEST_F(PauseWithOutputOnTheTerminal, TheTerminalGetsOnePromptAndOneLineEnd) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  ASSERT_EQ(write(master_, "k", 1), 1);
  EXPECT_EQ(wait_for_exit(2000), 0);
  EXPECT_EQ(shown_, on_terminal(empty_run_output()));
  expect_terminal_restored();
}

// The run as a job of a session that goes on, as under an interactive
// shell.
class PauseAsAJob : public PauseOnATerminal {
 protected:
  bool run_as_a_job() const override { return true; }
};

// Ctrl-Z at the prompt gives the terminal back before the job stops; fg
// brings back single keys without a second prompt, and a key ends the run
// as it would have.
TEST_F(PauseAsAJob, AStopAndFgThenOneKeyEndTheRun) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  ASSERT_EQ(write(master_, "\x1a", 1), 1);
  ASSERT_TRUE(wait_for_job_stop());
  expect_terminal_restored();
  command_shell('f');
  ASSERT_TRUE(wait_for_single_keys()) << "does not read single keys again";
  ASSERT_EQ(write(master_, "k", 1), 1);
  EXPECT_EQ(wait_for_end(), "exit 0");
  expect_terminal_restored();
  EXPECT_EQ(shown_, on_terminal(prompt + "\n"));
  EXPECT_EQ(read_file(out_path_), empty_run_output());
}

// Ctrl-Z at the prompt, then kill %1: the SIGCONT that comes with the
// SIGTERM finds the job in the background, where it touches no setting of
// the terminal (which would stop it again, for good), and the job ends.
// Its line end goes to the log, not to the terminal, whose shell ended the
// line at the stop.
TEST_F(PauseAsAJob, AStopThenAKillEndTheJob) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  ASSERT_EQ(write(master_, "\x1a", 1), 1);
  ASSERT_TRUE(wait_for_job_stop());
  command_shell('k');
  EXPECT_EQ(wait_for_end(), "signal " + std::to_string(SIGTERM));
  EXPECT_FALSE(session_has_processes());
  expect_terminal_restored();
  EXPECT_EQ(shown_, prompt);
  EXPECT_EQ(read_file(out_path_), empty_run_output());
}

// Ended by a signal of its own while it waits (kill, a service manager, a
// time limit): the job gives the terminal back and ends the line before
// it ends by that signal. SIGKILL, which nothing can catch, leaves the
// settings to the shell, but no process behind.
class EndingThePause : public PauseAsAJob,
                       public testing::WithParamInterface<int> {};

TEST_P(EndingThePause, RestoresTheTerminalAndEndsByTheSignal) {
  const int signal = GetParam();
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  pid_t tool = job();
  ASSERT_GT(tool, 0);
  ASSERT_EQ(kill(tool, signal), 0);
  EXPECT_EQ(wait_for_end(), "signal " + std::to_string(signal));
  EXPECT_FALSE(session_has_processes());
  if (signal == SIGKILL) {
    EXPECT_EQ(shown_, prompt);
    return;
  }
  expect_terminal_restored();
  EXPECT_EQ(read_file(out_path_), empty_run_output());
  EXPECT_EQ(shown_, on_terminal(prompt + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingThePause,
                         testing::Values(SIGTERM, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

class PauseAsAJobOnTheTerminal : public PauseAsAJob {
 protected:
  bool output_on_terminal() const override { return true; }
};

// A signal that comes while the line end after the key waits for the
// terminal (its output stopped with Ctrl-S) ends the line once: the run
// was writing it, or about to.
TEST_F(PauseAsAJobOnTheTerminal, ASignalWhileTheLineEndsEndsItOnce) {
  ASSERT_TRUE(wait_for_prompt());
  ASSERT_TRUE(wait_for_single_keys());
  ASSERT_EQ(write(master_, "\x13", 1), 1);
  ASSERT_EQ(write(master_, "k", 1), 1);
  ASSERT_TRUE(wait_for_settings_given_back());
  ASSERT_EQ(kill(job(), SIGTERM), 0);
  ASSERT_EQ(write(master_, "\x11", 1), 1);
  EXPECT_EQ(wait_for_end(), "signal " + std::to_string(SIGTERM));
  EXPECT_EQ(shown_, on_terminal(empty_run_output()));
  expect_terminal_restored();
}

// Started in the background (tidy_paths > log &), the run does not read
// the terminal, which would stop it: the prompt and its line end go to the
// log, and the terminal is left alone.
class PauseInTheBackground : public PauseAsAJob {
 protected:
  bool job_in_background() const override { return true; }
};

TEST_F(PauseInTheBackground, PromptsWithoutWaiting) {
  EXPECT_EQ(wait_for_end(), "exit 0");
  EXPECT_EQ(read_file(out_path_), empty_run_output());
  EXPECT_EQ(shown_, "");
  expect_terminal_restored();
}

// Standard output a pipe, whose reader, often a pager, may have the
// terminal: the prompt and its line end go into the pipe, the terminal is
// neither read nor shown anything, and the run ends; also where the pipe
// has no reader left, which fails the output.
class PauseIntoAPipe : public PauseOnATerminal,
                       public testing::WithParamInterface<bool> {
 protected:
  bool output_into_pipe() const override { return true; }
  bool pipe_reader_gone() const override { return GetParam(); }
};

TEST_P(PauseIntoAPipe, PromptsInThePipeWithoutWaiting) {
  const bool reader_gone = GetParam();
  EXPECT_EQ(wait_for_end(), reader_gone ? "exit 1" : "exit 0");
  if (!reader_gone) {
    EXPECT_EQ(output(), empty_run_output());
  }
  EXPECT_EQ(shown_, "");
  expect_terminal_restored();
}

INSTANTIATE_TEST_SUITE_P(Readers, PauseIntoAPipe, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Gone" : "Reading");
                         });

}  // namespace
