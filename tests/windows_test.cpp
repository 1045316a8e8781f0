// End-to-end tests of tidy_paths.exe under Wine: the real Windows program
// runs in a fresh directory, and its standard output, standard error, exit
// status and the files afterwards are compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "test_support.h"
#include "text_mode_model.h"

namespace {

const std::string windows_build = TIDY_PATHS_WINDOWS_BUILD;

// What the command interpreter's PAUSE prints under Wine when there is
// no console to wait at.
const char pause_prompt[] = "Press any key to continue... ";

std::string expected_output(const std::string& turns) {
  return crlf("\nConverting to lower case...\n" + turns +
              "\nLower case conversion completed!\n\n") +
         pause_prompt;
}

std::string turn(const std::string& name, const std::string& loaded,
                 const std::string& codes) {
  return "\nLoading File:" + name + "\n" + loaded + "\nParsing File:" + name +
         "\n" + diagnostics(codes);
}

run_options under_wine() {
  run_options options;
  options.prefix = {windows_build + "/wine-run"};
  options.tool = windows_build + "/tidy_paths.exe";
  options.prefix_writes_no_errors = true;
  return options;
}

// These tests exist only where a Windows build was named: one missing is
// a failure, never a skip.
bool the_build_is_there() {
  return access((windows_build + "/tidy_paths.exe").c_str(), X_OK) == 0 &&
         access((windows_build + "/wine-run").c_str(), X_OK) == 0;
}

#define REQUIRE_THE_BUILD() \
  ASSERT_TRUE(the_build_is_there()) << "no Windows build at " << windows_build

// Whether the program is 64-bit, from its PE header's machine field.
bool is_64_bit_program() {
  std::string exe = read_file(windows_build + "/tidy_paths.exe");
  auto number = [&exe](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
      value = value << 8 | static_cast<unsigned char>(exe.at(at + i));
    return value;
  };
  const std::uint32_t amd64 = 0x8664;
  return number(number(0x3c, 4) + 4, 2) == amd64;
}

// The build's Wine server, which the test runner keeps running for the
// whole suite (see scripts/windows-tests).
void wine_server(const std::string& options) {
  std::string command = "WINEPREFIX='" + windows_build +
                        "/wine-prefix' wineserver " + options +
                        " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
  }
}

// Starts the suite's server again, with Wine's services: the first
// program of a new server starts them, and they keep its output open for
// as long as they run, which would be the test's own, and ctest would
// wait for it to the end. Its desktop is on `display`, or on none; every
// program of the server draws its windows where the desktop is.
void restart_wine_server(const std::string& display = "") {
  wine_server("-p");
  std::string command = (display.empty() ? "" : "DISPLAY=" + display + " ") +
                        "'" + windows_build +
                        "/wine-run' wineboot </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
  }
}

// hold_file.exe holding a file of `dir` open as another program would,
// with `sharing` ("" or "delete"), until `release`; what it read of the
// file through its handle then is in `said`, after "held\n". With
// `sharing` "edit" it edits the file `edit_delay` ms after a run's new
// file appears, and says "edited\n".
struct file_holder {
  file_holder(const std::string& dir, const std::string& name,
              const char* sharing, const char* edit_delay = nullptr) {
    int to_holder[2];
    int from_holder[2];
    if (pipe(to_holder) != 0 || pipe(from_holder) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      dup2(to_holder[0], 0);
      dup2(from_holder[1], 1);
      close(to_holder[1]);
      close(from_holder[0]);
      if (chdir(dir.c_str()) != 0)
        _exit(127);
      std::string wine_run = windows_build + "/wine-run";
      std::string exe = windows_build + "/hold_file.exe";
      execl(wine_run.c_str(), wine_run.c_str(), exe.c_str(), name.c_str(),
            sharing, edit_delay, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_holder[0]);
    close(from_holder[1]);
    to = to_holder[1];
    from = from_holder[0];
    char bytes[256];
    while (said.find("held\n") == std::string::npos) {
      ssize_t got = read(from, bytes, sizeof bytes);
      if (got <= 0)
        return;
      said.append(bytes, static_cast<std::size_t>(got));
    }
    holding = true;
  }
  file_holder(const file_holder&) = delete;
  file_holder& operator=(const file_holder&) = delete;
  ~file_holder() { release(); }
  void release() {
    if (to < 0)
      return;
    close(to);
    to = -1;
    int status;
    waitpid(pid, &status, 0);
    // Wine's services, which a first program starts, may hold the pipe
    // open after the holder is gone: what it wrote is read as it stands.
    fcntl(from, F_SETFL, O_NONBLOCK);
    char bytes[256];
    for (ssize_t got; (got = read(from, bytes, sizeof bytes)) > 0;)
      said.append(bytes, static_cast<std::size_t>(got));
    close(from);
  }
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  bool holding = false;
  std::string said;
};

struct file_case {
  std::string on_disk;
  std::string loaded;  // as echoed, before the text stream's translation
  std::string codes;
  std::string after;
};

void PrintTo(const file_case& c, std::ostream* os) {
  *os << testing::PrintToString(c.on_disk);
}

class WindowsRun : public testing::TestWithParam<file_case> {};

TEST_P(WindowsRun, ConvertsOneFileAsTextModeHasIt) {
  REQUIRE_THE_BUILD();
  const file_case& c = GetParam();
  temp_dir dir;
  write_file(dir.file("a.txt"), c.on_disk);
  run_result run = run_tool(dir.path, under_wine());
  EXPECT_EQ(run.out, expected_output(turn("a.txt", c.loaded, c.codes)));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("a.txt")), c.after);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WindowsRun,
    testing::Values(
        file_case{"bitmap = Gfx\\Title.PCX\r\n", "bitmap = Gfx\\Title.PCX\n",
                  "123455556", "bitmap = gfx/title.pcx\r\n"},
        // A bare line feed comes back as text mode writes it.
        file_case{"set Dir\\Name=Value\nX Y/Z\n",
                  "set Dir\\Name=Value\nX Y/Z\n", "123123456456",
                  "set dir/name=Value\r\nX y/z\r\n"},
        file_case{"go C:\\Games\\My Game\\README.TXT",
                  "go C:\\Games\\My Game\\README.TXT\n",
                  "1231231234645645555555556",
                  "go c:/games/my game/readme.txt\r\n"},
        // A lone carriage return is a byte like any other, and so is a
        // Ctrl-Z, which would end text mode's reading.
        file_case{"A\rB\\C\r\n", "A\rB\\C\n", "122456", "a\rb/c\r\n"},
        file_case{"before\x1a"
                  "after\\X\r\n",
                  "before\x1a"
                  "after\\X\n",
                  "1456",
                  "before\x1a"
                  "after/x\r\n"},
        file_case{"", "", "", ""}));

TEST(WindowsRun, FindsReadsAndReplacesNamesInEveryScript) {
  REQUIRE_THE_BUILD();
  temp_dir dir;
  const std::vector<std::string> names = {
      "Caf\xc3\xa9 Men\xc3\xbc.txt", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2.txt",
      "\xe5\x9c\xb0\xe5\x9b\xb3.txt",
      // The first character of three bytes, U+0800.
      "\xe0\xa0\x80.txt",
      // Outside the Basic Multilingual Plane: a surrogate pair in UTF-16.
      "smile\xf0\x9f\x98\x80.txt"};
  for (const std::string& name : names)
    write_file(dir.file(name), "A\\B\r\n");
  run_result run = run_tool(dir.path, under_wine());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(dir.file(name)), "a/b\r\n") << name;
    // The commentary names each file in UTF-8.
    EXPECT_NE(run.out.find(crlf("\nLoading File:" + name + "\n")),
              std::string::npos)
        << name;
  }
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(dir.path), expected);
}

// Windows matches the pattern against each file's short name as well,
// and each of these has one that ends in ".TXT"; only names that end in
// ".txt" themselves, in either case, are taken.
TEST(WindowsRun, TakesOnlyNamesThatEndInTxt) {
  REQUIRE_THE_BUILD();
  temp_dir dir;
  const std::vector<std::string> others = {"LEVEL.TXTZ", "list.txt1",
                                           "save.txtold", "notes.txt~"};
  for (const std::string& name : others)
    write_file(dir.file(name), "A\\B\r\n");
  write_file(dir.file("README.TXT"), "A\\B\r\n");
  run_result run = run_tool(dir.path, under_wine());
  EXPECT_EQ(run.out, expected_output(turn("README.TXT", "A\\B\n", "12456")))
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("README.TXT")), "a/b\r\n");
  for (const std::string& name : others)
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\r\n") << name;
}

// Wine gives a file the owner of its Unix owner, and keeps no owner that
// is set: a file of another user is one whose owner the new file cannot
// take, as on Windows where the runner may change the file but not give
// it away. It is left exactly as it was, and reported with its owner's
// account: Wine's for a Unix user of no account of its own.
TEST(WindowsRun, AFileWhoseOwnerCannotBeKeptIsLeftAsItWas) {
  REQUIRE_THE_BUILD();
  if (!running_as_root())
    GTEST_SKIP() << "only root may give a file to another user";
  temp_dir dir;
  write_file(dir.file("theirs.txt"), "A\\B\r\n");
  write_file(dir.file("mine.txt"), "A\\B\r\n");
  ASSERT_EQ(chown(dir.file("theirs.txt").c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(dir.file("theirs.txt").c_str(), 0666), 0);
  run_result run = run_tool(dir.path, under_wine());
  EXPECT_EQ(run.err,
            crlf("tidy_paths: theirs.txt: not rewritten: its owner cannot be "
                 "kept (owned by NT AUTHORITY\\ANONYMOUS LOGON; run it as "
                 "administrator to keep it)\ntidy_paths: 1 file not "
                 "converted: theirs.txt\n"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file("theirs.txt")), "A\\B\r\n");
  EXPECT_EQ(read_file(dir.file("mine.txt")), "a/b\r\n");
  struct stat info;
  ASSERT_EQ(stat(dir.file("theirs.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"mine.txt", "theirs.txt"}));
}

// A file that needs no change is not written: its time stays. The log
// that standard output goes to is not converted, and what is not a file
// is skipped. A read-only file, which the search leaves out, is named
// with how to clear the mark and counted, and left as it is; hidden and
// system files (Wine keeps those marks in user.DOSATTRIB, as Samba does,
// and takes a leading dot for hidden) stay out without a word.
TEST(WindowsRun, LeavesAloneWhatItMustNotWrite) {
  REQUIRE_THE_BUILD();
  temp_dir dir;
  write_file(dir.file("same.txt"), "no path here\r\n");
  struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("same.txt").c_str(), long_ago, 0), 0);
  const std::pair<const char*, const char*> read_only[] = {
      {"readonly.txt", nullptr},
      {"hidden.txt", "0x2"},
      {"system.txt", "0x4"},
      {".dot.txt", nullptr}};
  for (const auto& [name, marks] : read_only) {
    write_file(dir.file(name), "A\\B\r\n");
    if (marks != nullptr) {
      ASSERT_EQ(setxattr(dir.file(name).c_str(), "user.DOSATTRIB", marks,
                         std::strlen(marks), 0),
                0)
          << std::strerror(errno);
    }
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0444), 0);
  }
  ASSERT_EQ(mkdir(dir.file("dir.txt").c_str(), 0755), 0);
  run_options options = under_wine();
  options.stdout_path = dir.file("log.txt");
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            crlf("tidy_paths: log.txt: skipped: it is the standard output\n"
                 "tidy_paths: readonly.txt: not converted: read-only (attrib "
                 "-R to convert it)\n"
                 "tidy_paths: 1 file not converted: readonly.txt\n"));
  std::string log = read_file(dir.file("log.txt"));
  EXPECT_NE(log.find(crlf("\nLoading File:same.txt\n")), std::string::npos);
  EXPECT_EQ(log.find("Loading File:readonly.txt"), std::string::npos);
  EXPECT_EQ(log.find("dir.txt"), std::string::npos);
  // The completion message comes before the pause's prompt.
  EXPECT_TRUE(log.ends_with(crlf("\nLower case conversion completed!\n\n") +
                            pause_prompt));
  struct stat info;
  ASSERT_EQ(stat(dir.file("same.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 946684800);
  for (const auto& [name, marks] : read_only)
    EXPECT_EQ(read_file(dir.file(name)), "A\\B\r\n") << name;
}

// The reserved names open a device, which could wait for input: they are
// skipped. A file too large for a 32-bit process is reported, never cut;
// the 64-bit program has the room to load it, and is given none.
TEST(WindowsRun, SkipsDevicesAndReportsAFileTooLargeToLoad) {
  REQUIRE_THE_BUILD();
  const bool wide = is_64_bit_program();
  temp_dir dir;
  for (const char* name : {"CON.txt", "NUL.txt", "ok.txt"})
    write_file(dir.file(name), "A\\B\r\n");
  if (!wide) {
    std::FILE* big = std::fopen(dir.file("big.txt").c_str(), "wb");
    ASSERT_NE(big, nullptr);
    // Sparse: three gigabytes that take no room on the disk.
    ASSERT_EQ(ftruncate(fileno(big), off_t{3} << 30), 0);
    std::fclose(big);
  }
  run_result run = run_tool(dir.path, under_wine());
  std::set<std::string> expected_errors = {
      "tidy_paths: CON.txt: skipped: not a regular file\r",
      "tidy_paths: NUL.txt: skipped: not a regular file\r"};
  if (!wide) {
    expected_errors.insert(
        "tidy_paths: big.txt: not read: Not enough memory\r");
    expected_errors.insert("tidy_paths: 1 file not converted: big.txt\r");
  }
  // A skipped device is no failure; a file left unread is.
  EXPECT_EQ(run.exit_code, wide ? 0 : 1);
  EXPECT_EQ(lines_of(run.err), expected_errors);
  if (!wide) {
    EXPECT_TRUE(
        run.err.ends_with(crlf("tidy_paths: 1 file not converted: big.txt\n")));
  }
  EXPECT_EQ(read_file(dir.file("CON.txt")), "A\\B\r\n");
  EXPECT_EQ(read_file(dir.file("ok.txt")), "a/b\r\n");
  if (!wide) {
    struct stat info;
    ASSERT_EQ(stat(dir.file("big.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, off_t{3} << 30);
  }
}

// Every new file is flushed before it takes its name. Wine makes the
// process's flush an fsync and the move a rename in its server, so the
// trace follows both from a server of the test's own.
TEST(WindowsRun, EveryNewFileIsFlushedBeforeItTakesItsName) {
  REQUIRE_THE_BUILD();
  if (!strace_usable())
    GTEST_SKIP() << "strace cannot trace here";
  temp_dir dir;
  for (int i = 0; i < 12; ++i)
    write_file(dir.file("f" + std::to_string(i) + ".txt"), "A\\B\r\n");
  // A server left from an earlier run would do the renames untraced: the
  // traced run starts its own, and the suite's is started again after.
  wine_server("-k");
  wine_server("-w");
  temp_dir trace;
  run_options options = under_wine();
  options.prefix = {"strace",
                    "-f",
                    "-y",
                    "-o",
                    trace.file("calls"),
                    "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2",
                    windows_build + "/wine-run"};
  run_result run = run_tool(dir.path, options);
  wine_server("-w");
  restart_wine_server();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each hidden new file, by its name, must have been synced (the
  // descriptor's path, which -y shows) before it was renamed.
  std::string calls = read_file(trace.file("calls"));
  std::set<std::string> synced;
  int renamed = 0;
  std::size_t line_start = 0;
  auto hidden_name_in = [](const std::string& text) {
    std::size_t at = text.find(".tidy_paths-");
    if (at == std::string::npos)
      return std::string();
    std::size_t end = text.find_first_of(">\"", at);
    return text.substr(at, end == std::string::npos ? end : end - at);
  };
  while (line_start < calls.size()) {
    std::size_t line_end = calls.find('\n', line_start);
    if (line_end == std::string::npos)
      line_end = calls.size();
    std::string line = calls.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    std::string hidden = hidden_name_in(line);
    if (hidden.empty() || line.find(" = 0") == std::string::npos)
      continue;
    if (line.find(" fsync(") != std::string::npos ||
        line.find(" fdatasync(") != std::string::npos) {
      synced.insert(hidden);
    } else if (line.find("rename") != std::string::npos) {
      ++renamed;
      EXPECT_EQ(synced.count(hidden), 1u) << "moved before flushed: " << line;
    }
  }
  EXPECT_EQ(renamed, 12);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(read_file(dir.file("f" + std::to_string(i) + ".txt")), "a/b\r\n");
}

// A file made read-only after the search, while the run is held up by its
// reader in the echo of the file before, is named and left as it is; a run
// that so makes no new file in the folder leaves what a killed run left
// there for the next run that does. Whichever file the search gives first
// is the one held up in; the other is then given a path to convert and
// made read-only.
TEST(WindowsRun, ARunThatSavesNothingIntoTheFolderRemovesNothingThere) {
  REQUIRE_THE_BUILD();
  temp_dir dir;
  // More than a pipe holds, and written back as read: nothing to save.
  std::string echoed;
  for (int i = 0; i < 20000; ++i)
    echoed += std::string(79, 'x') + "\r\n";
  write_file(dir.file("a.txt"), echoed);
  write_file(dir.file("z.txt"), echoed);
  write_file(dir.file(".tidy_paths-c0ffee"), "a/b\r\n");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  run_options options = under_wine();
  options.stdout_fd = ends[1];
  running_tool running = start_tool(dir.path, options);
  close(ends[1]);
  const std::string loading = "Loading File:";
  std::string out = read_until(ends[0], loading);
  std::size_t at = out.find(loading);
  ASSERT_NE(at, std::string::npos) << out;
  if (out.size() < at + loading.size() + 5)
    out += read_until(ends[0], ".txt");
  const std::string first = out.substr(at + loading.size(), 5);
  ASSERT_TRUE(first == "a.txt" || first == "z.txt") << out;
  const std::string other = first == "a.txt" ? "z.txt" : "a.txt";
  write_file(dir.file(other), "A\\B\r\n");
  ASSERT_EQ(chmod(dir.file(other).c_str(), 0444), 0);
  char rest[65536];
  for (ssize_t got; (got = read(ends[0], rest, sizeof rest)) > 0;)
    out.append(rest, static_cast<std::size_t>(got));
  close(ends[0]);
  run_result run = wait_tool(running);
  EXPECT_LT(out.find(loading + first), out.find(loading + other));
  EXPECT_EQ(run.err,
            crlf("tidy_paths: " + other + ": not rewritten: Access denied\n" +
                 "tidy_paths: 1 file not converted: " + other + "\n"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(read_file(dir.file(first)), echoed);
  EXPECT_EQ(read_file(dir.file(other)), "A\\B\r\n");
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{".tidy_paths-c0ffee", "a.txt", "z.txt"}));
}

// Another program holds the original open: without delete sharing, no
// rename can replace it; with it, as indexers and virus scanners hold
// files, Windows 10 replaces it by POSIX semantics, and Wine 8 refuses
// that too (what is asked for is tested in text_file-win32_test). Either
// way the refusal is reported after the retries, the original stays as
// it was and readable through the holder's handle, and no new file is
// left.
TEST(WindowsRun, AFileThatAnotherProgramHoldsKeepsItsContent) {
  REQUIRE_THE_BUILD();
  for (const char* sharing : {"", "delete"}) {
    SCOPED_TRACE(sharing);
    temp_dir dir;
    write_file(dir.file("held.txt"), "A\\B\r\n");
    write_file(dir.file("free.txt"), "C\\D\r\n");
    file_holder holder(dir.path, "held.txt", sharing);
    ASSERT_TRUE(holder.holding) << "the holder did not start";
    run_result run = run_tool(dir.path, under_wine());
    holder.release();
    const std::string& said = holder.said;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("tidy_paths: held.txt: not rewritten: ", 0), 0u)
        << run.err;
    EXPECT_TRUE(run.err.ends_with(
        crlf("\ntidy_paths: 1 file not converted: held.txt\n")))
        << run.err;
    EXPECT_EQ(said.substr(said.find("held\n") + 5), "A\\B\r\n")
        << "the holder read other text";
    EXPECT_EQ(read_file(dir.file("held.txt")), "A\\B\r\n");
    EXPECT_EQ(read_file(dir.file("free.txt")), "c/d\r\n");
    EXPECT_EQ(list_dir(dir.path),
              (std::vector<std::string>{"free.txt", "held.txt"}));
  }
}

// An editor that saves in place holds the file open for writing, which
// keeps the run's rename waiting, and saves its change and lets go while
// the run waits to try again: the change stays, and the run says the
// file changed, and ends with status 1. The editor saves 40 ms after the
// run's new file appears, within the waits before the second and third
// tries again, or 120 ms after, before the fourth.
TEST(WindowsRun, AFileEditedWhileTheRenameWaitsKeepsTheEdit) {
  REQUIRE_THE_BUILD();
  for (const char* delay : {"40", "120"}) {
    SCOPED_TRACE(delay);
    temp_dir dir;
    write_file(dir.file("f.txt"), "A\\B\r\n");
    file_holder editor(dir.path, "f.txt", "edit", delay);
    ASSERT_TRUE(editor.holding) << "the editor did not start";
    run_result run = run_tool(dir.path, under_wine());
    editor.release();
    EXPECT_EQ(editor.said, "held\nedited\n");
    EXPECT_EQ(run.err,
              crlf("tidy_paths: f.txt: not rewritten: file changed while "
                   "being converted\ntidy_paths: 1 file not converted: "
                   "f.txt\n"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(dir.file("f.txt")), "EDITED BY THE USER\r\n");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"f.txt"});
  }
}

// Unzipped into a game's folder and double-clicked: the program's folder
// is the current directory, and holds the game's own ddraw.dll, dsound.dll
// and winmm.dll. Searching as Windows does (native first), none of them
// is loaded, and the run converts the files as always.
TEST(WindowsRun, LoadsNoDllFromItsOwnFolder) {
  REQUIRE_THE_BUILD();
  std::string planted = windows_build + "/planted";
  temp_dir dir;
  const std::vector<std::string> dlls = {"ddraw.dll", "dsound.dll",
                                         "winmm.dll"};
  for (const std::string& dll : dlls)
    write_file(dir.file(dll), read_file(planted + "/" + dll));
  write_file(dir.file("tidy_paths.exe"),
             read_file(windows_build + "/tidy_paths.exe"));
  chmod(dir.file("tidy_paths.exe").c_str(), 0755);
  write_file(dir.file("a.txt"), "A\\B\r\n");
  run_options options = under_wine();
  options.tool = dir.file("tidy_paths.exe");
  options.environment = {"WINEDLLOVERRIDES=ddraw,dsound,winmm=n,b"};
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("a.txt")), "a/b\r\n");
  std::vector<std::string> expected = dlls;
  expected.insert(expected.begin(), "a.txt");
  expected.push_back("tidy_paths.exe");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_dir(dir.path), expected);
}

// A reader that goes away, as head does, ends the commentary, not the
// conversion, and is named as on Linux.
TEST(WindowsRun, AReaderThatGoesAwayIsABrokenPipe) {
  REQUIRE_THE_BUILD();
  temp_dir dir;
  for (int i = 0; i < 5; ++i)
    write_file(dir.file("f" + std::to_string(i) + ".txt"), "A\\B\r\n");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  run_options options = under_wine();
  options.stdout_fd = ends[1];
  run_result run = run_tool(dir.path, options);
  close(ends[1]);
  EXPECT_EQ(run.err, crlf("tidy_paths: stdout: Broken pipe\n"
                          "tidy_paths: standard output incomplete\n"));
  EXPECT_EQ(run.exit_code, 1);
  for (int i = 0; i < 5; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(read_file(dir.file(name)), "a/b\r\n") << name;
  }
}

// A command line with arguments is answered and converts nothing, as on
// Linux, with the Windows program's own usage; without a console, as
// here, it does not wait.
// The line that refuses `argument`, as it is shown, and why: alone, in
// the Windows program's words, or after an option.
const std::string alone =
    "it takes no arguments; start it in the folder to convert";
const std::string not_combined =
    "options are not combined with other arguments";

std::string refusal(const std::string& argument,
                    const std::string& why = alone) {
  return crlf("tidy_paths: " + argument + ": refused: " + why + "\n");
}

class WindowsArguments : public testing::TestWithParam<arguments_case> {};

TEST_P(WindowsArguments, AreAnsweredAndTouchNoFile) {
  REQUIRE_THE_BUILD();
  const arguments_case& c = GetParam();
  temp_dir dir;
  write_file(dir.file("notes.txt"), "bitmap = Gfx\\Title.PCX\r\n");
  write_file(dir.file("short.txt"), "A\\B");
  mkdir(dir.file("Data").c_str(), 0755);
  write_file(dir.file("Data/deep.txt"), "G\\H\r\n");
  run_options options = under_wine();
  options.args = c.args;
  run_result run = run_tool(dir.path, options);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(list_dir(dir.path),
            (std::vector<std::string>{"Data", "notes.txt", "short.txt"}));
  EXPECT_EQ(read_file(dir.file("notes.txt")), "bitmap = Gfx\\Title.PCX\r\n");
  EXPECT_EQ(read_file(dir.file("short.txt")), "A\\B");
  EXPECT_EQ(read_file(dir.file("Data/deep.txt")), "G\\H\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, WindowsArguments,
    testing::Values(
        arguments_case{{"/?"}, crlf(usage_text(windows_usage)), "", 0},
        arguments_case{{"--help"}, crlf(usage_text(windows_usage)), "", 0},
        arguments_case{{"-h"}, crlf(usage_text(windows_usage)), "", 0},
        arguments_case{
            {"--version"},
            crlf(std::string("tidy_paths ") + TIDY_PATHS_VERSION + "\n"),
            "",
            0},
        // A folder dropped on the program is its argument.
        arguments_case{{"Z:\\Games\\My Game\\Data"},
                       "",
                       refusal("Z:\\Games\\My Game\\Data"),
                       2},
        arguments_case{{"Data"}, "", refusal("Data"), 2},
        arguments_case{{"/h"}, "", refusal("/h"), 2},
        arguments_case{{""}, "", refusal("''"), 2},
        // A name in scripts that no ANSI code page holds all of is echoed
        // in UTF-8, as the names in every other line are.
        arguments_case{{"Donn\xc3\xa9"
                        "es \xe6\x97\xa5\xe6\x9c\xac \xce\xb1"},
                       "",
                       refusal("Donn\xc3\xa9"
                               "es \xe6\x97\xa5\xe6\x9c\xac \xce\xb1"),
                       2},
        arguments_case{{"/?", "Data"}, "", refusal("Data", not_combined), 2},
        arguments_case{{"--help", "--version"},
                       "",
                       refusal("--version", not_combined),
                       2}));

// A Wine console on a terminal of the test's own, as a Windows console
// window is: standard input and output are the console, standard error a
// file. The program runs `words`, which may redirect its standard output.
class WindowsConsole : public testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0)
      close(master_);
  }

  // Standard output goes to `out` instead where it is given, a file or a
  // pipe's end, and standard error to the terminal too where
  // `error_on_terminal` says so, as a shell's redirections have them.
  void start(const std::vector<std::string>& words, int out = -1,
             bool error_on_terminal = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    err_path_ = capture_.file("stderr");
    write_file(err_path_, "");
    std::vector<std::string> line = {windows_build + "/wine-run"};
    line.insert(line.end(), words.begin(), words.end());
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      setsid();
      int tty = open(ptsname(master_), O_RDWR);
      int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
      if (tty < 0 || err < 0 || chdir(dir_.path.c_str()) != 0)
        _exit(127);
      dup2(tty, STDIN_FILENO);
      dup2(out >= 0 ? out : tty, STDOUT_FILENO);
      dup2(error_on_terminal ? tty : err, STDERR_FILENO);
      close(master_);
      std::vector<char*> argv;
      for (std::string& word : line)
        argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Gathers what the console shows for `ms`, or until the run ends.
  void watch(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !ended()) {
      struct pollfd ready = {master_, POLLIN, 0};
      char bytes[4096];
      if (poll(&ready, 1, 20) == 1 && (ready.revents & POLLIN) != 0) {
        ssize_t got = read(master_, bytes, sizeof bytes);
        if (got > 0)
          shown_.append(bytes, static_cast<std::size_t>(got));
      } else if (ready.revents != 0) {
        usleep(20000);
      }
    }
  }

  // Waits for the prompt of PAUSE on the console.
  bool wait_for_prompt() {
    for (int i = 0; i < 300 && shown_.find(prompt) == std::string::npos; ++i)
      watch(100);
    return shown_.find(prompt) != std::string::npos;
  }

  bool ended() {
    if (child_ > 0 && waitpid(child_, &status_, WNOHANG) == child_)
      child_ = -1;
    return child_ <= 0;
  }

  // The exit status once the run has ended, or -1.
  int exit_code(int ms) {
    watch(ms);
    return ended() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void press_a_key() { ASSERT_EQ(write(master_, "k", 1), 1); }

  // What Wine's PAUSE writes, whatever the console adds around it.
  static constexpr char prompt[] = "Press any key to continue";

  // A Unix path as Wine's drive Z: names it.
  static std::string on_drive_z(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
  }

  temp_dir dir_;
  temp_dir capture_;
  std::string err_path_;
  std::string shown_;
  int master_ = -1;
  pid_t child_ = -1;
  int status_ = 0;
};

// How a run with its commentary in a log is started: from a command
// interpreter (cmd /c tidy_paths > log); from one that leaves COMSPEC out
// of its environment, in a data folder that holds a cmd.exe of its own,
// which a search of the current directory finds first, as the C
// library's system() searches where COMSPEC is not set; or straight from
// a Unix terminal, as a user starts it (tidy_paths > log), with standard
// error on that terminal.
enum class started_with_log { from_cmd, from_cmd_without_comspec, directly };

class WindowsConsoleWithLog
    : public WindowsConsole,
      public testing::WithParamInterface<started_with_log> {};

// With standard output in a log, as the Windows README suggests, the
// prompt shows on the console, where the person who is waited for looks,
// and one key ends the wait; the log holds the commentary alone. The
// pause never starts the data folder's cmd.exe.
TEST_P(WindowsConsoleWithLog, ThePromptShowsOnTheConsole) {
  REQUIRE_THE_BUILD();
  std::vector<std::string> expected_files = {"gfx.txt"};
  write_file(dir_.file("gfx.txt"), "bitmap = Gfx\\Title.PCX\r\n");
  std::string log = capture_.file("tidy.log");
  std::string exe = windows_build + "/tidy_paths.exe";
  std::string redirected = on_drive_z(exe) + " > " + on_drive_z(log);
  switch (GetParam()) {
    case started_with_log::from_cmd:
      start({"cmd", "/c", redirected});
      break;
    case started_with_log::from_cmd_without_comspec:
      write_file(dir_.file("cmd.exe"),
                 read_file(windows_build + "/planted/cmd.exe"));
      expected_files.insert(expected_files.begin(), "cmd.exe");
      start({"C:\\windows\\system32\\cmd.exe", "/c",
             "set COMSPEC=&& " + redirected});
      break;
    case started_with_log::directly: {
      int out =
          open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      start({exe}, out, true);
      close(out);
      break;
    }
  }
  ASSERT_TRUE(wait_for_prompt()) << shown_;
  EXPECT_EQ(exit_code(500), -1) << "did not wait for a key";
  press_a_key();
  EXPECT_EQ(exit_code(20000), 0);
  EXPECT_EQ(read_file(log),
            crlf("\nConverting to lower case...\n" +
                 turn("gfx.txt", "bitmap = Gfx\\Title.PCX\n", "123455556") +
                 "\nLower case conversion completed!\n\n"));
  EXPECT_EQ(read_file(err_path_), "");
  EXPECT_EQ(list_dir(dir_.path), expected_files);
  EXPECT_EQ(read_file(dir_.file("gfx.txt")), "bitmap = gfx/title.pcx\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    StartedWithALog, WindowsConsoleWithLog,
    testing::Values(started_with_log::from_cmd,
                    started_with_log::from_cmd_without_comspec,
                    started_with_log::directly),
    [](const testing::TestParamInfo<started_with_log>& info) {
      switch (info.param) {
        case started_with_log::from_cmd:
          return "FromCmd";
        case started_with_log::from_cmd_without_comspec:
          return "FromCmdWithoutComspec";
        case started_with_log::directly:
          break;
      }
      return "Directly";
    });

// With standard error away from the terminal too (> log 2> errors), Wine's
// console has nothing that it shows there: a wait would have no prompt
// anywhere. The prompt ends the log with its line end, and the run does
// not wait. A pipe, whose reader is another program (| less), gets the
// same, also with standard error on the terminal.
TEST_F(WindowsConsole, FromATerminalThePromptEndsTheStreamWhereNoneShowsIt) {
  REQUIRE_THE_BUILD();
  for (bool into_pipe : {false, true}) {
    SCOPED_TRACE(into_pipe ? "pipe" : "log");
    if (master_ >= 0)
      close(master_);
    shown_.clear();
    write_file(dir_.file("gfx.txt"), "bitmap = Gfx\\Title.PCX\r\n");
    std::string log = capture_.file("tidy.log");
    int ends[2];
    if (into_pipe) {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    } else {
      ends[0] = -1;
      ends[1] =
          open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(ends[1], 0);
    }
    start({windows_build + "/tidy_paths.exe"}, ends[1], into_pipe);
    close(ends[1]);
    ASSERT_EQ(exit_code(60000), 0) << "waited for a key: " << shown_;
    std::string out;
    if (into_pipe) {
      char bytes[4096];
      for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;)
        out.append(bytes, static_cast<std::size_t>(got));
      close(ends[0]);
    } else {
      out = read_file(log);
    }
    EXPECT_EQ(out, expected_output(turn("gfx.txt", "bitmap = Gfx\\Title.PCX\n",
                                        "123455556")) +
                       "\r\n");
    EXPECT_EQ(shown_.find(prompt), std::string::npos) << shown_;
    EXPECT_EQ(read_file(dir_.file("gfx.txt")), "bitmap = gfx/title.pcx\r\n");
  }
}

// Double-clicked, or with a folder dropped on it, the program has a
// console of its own, which closes with it: the answer to its arguments
// waits for a key there, so that it can be read. Started from a command
// prompt, whose console stays, it does not wait.
TEST_F(WindowsConsole, AnswersArgumentsAndWaitsInAConsoleOfItsOwn) {
  REQUIRE_THE_BUILD();
  write_file(dir_.file("a.txt"), "A\\B\r\n");
  start({windows_build + "/tidy_paths.exe", on_drive_z(dir_.path)});
  ASSERT_TRUE(wait_for_prompt()) << shown_;
  EXPECT_EQ(exit_code(500), -1) << "did not wait for a key";
  press_a_key();
  EXPECT_EQ(exit_code(20000), 2);
  EXPECT_EQ(read_file(err_path_), refusal(on_drive_z(dir_.path)));
  EXPECT_EQ(read_file(dir_.file("a.txt")), "A\\B\r\n");
}

// Sent into a pipe, the answer is read by another program (a script that
// asks for the version), not in the console: it is all that the pipe
// gets, without the prompt of a wait that would not come.
TEST_F(WindowsConsole, AnswersArgumentsIntoAPipeWithoutAPrompt) {
  REQUIRE_THE_BUILD();
  for (const char* option : {"--version", "/?"}) {
    SCOPED_TRACE(option);
    if (master_ >= 0)
      close(master_);
    shown_.clear();
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    start({windows_build + "/tidy_paths.exe", option}, ends[1], true);
    close(ends[1]);
    ASSERT_EQ(exit_code(60000), 0) << "waited for a key: " << shown_;
    std::string out;
    char bytes[4096];
    for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;)
      out.append(bytes, static_cast<std::size_t>(got));
    close(ends[0]);
    EXPECT_EQ(out, std::string(option) == "/?"
                       ? crlf(usage_text(windows_usage))
                       : crlf(std::string("tidy_paths ") + TIDY_PATHS_VERSION +
                              "\n"));
    EXPECT_EQ(shown_.find(prompt), std::string::npos) << shown_;
  }
}

TEST_F(WindowsConsole, AnswersArgumentsWithoutWaitingInACommandPrompt) {
  REQUIRE_THE_BUILD();
  start({"cmd", "/c", on_drive_z(windows_build + "/tidy_paths.exe"), "/?"});
  EXPECT_EQ(exit_code(30000), 0) << shown_;
  EXPECT_NE(shown_.find("Usage: tidy_paths"), std::string::npos) << shown_;
  EXPECT_EQ(shown_.find(prompt), std::string::npos) << shown_;
}

// A run killed at any point leaves each file exactly as it was or exactly
// converted, and no new file with anything in it: each goes with its
// process's handle until it takes its name. Windows has no call that
// makes a file that goes on close and may later stay, so a new file is
// made and then marked, and a kill between those two calls leaves it,
// empty (as on Linux without unnamed files, at most one hidden file). The
// points are the stop's own, from the loading lines it has written, so
// that they fall inside the run however fast Wine is here.
// The top-level windows on an X display, one a line with its title.
std::string windows_on(const std::string& display) {
  std::string listing;
  std::string command = "xwininfo -root -tree -display " + display;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      listing.append(buffer, n);
    pclose(pipe);
  }
  return listing;
}

// On a desktop the program makes no window of its own, which would take
// the keyboard from the console whose key press the final pause waits
// for. The run waits at its pause, on a key that the test holds back.
TEST(WindowsRun, OpensNoWindowOnADesktop) {
  REQUIRE_THE_BUILD();
  virtual_display display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  wine_server("-k");
  wine_server("-w");
  restart_wine_server(display.name);
  temp_dir dir;
  write_file(dir.file("gfx.txt"), "bitmap = Gfx\\Title.PCX\r\n");
  int key[2];
  ASSERT_EQ(pipe(key), 0);
  run_options options = under_wine();
  options.environment = {"DISPLAY=" + display.name};
  options.stdin_fd = key[0];
  running_tool running = start_tool(dir.path, options);
  close(key[0]);
  bool paused =
      wait_for_text(running.capture->file("stdout"), "conversion completed!");
  // What the program might show, it shows before its first line.
  std::string listing = windows_on(display.name);
  if (write(key[1], "\n", 1) != 1) {
  }
  close(key[1]);
  run_result run = wait_tool(running);
  wine_server("-k");
  wine_server("-w");
  restart_wine_server();
  ASSERT_TRUE(paused) << run.out;
  EXPECT_NE(listing.find("Root window"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\"tidy_paths\""), std::string::npos) << listing;
  EXPECT_EQ(run.out, expected_output(turn(
                         "gfx.txt", "bitmap = Gfx\\Title.PCX\n", "123455556")));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read_file(dir.file("gfx.txt")), "bitmap = gfx/title.pcx\r\n");
}

TEST(WindowsRun, AKilledRunLeavesNoNewFileWithText) {
  REQUIRE_THE_BUILD();
  const int files = 3000;
  const std::string before = "A\\B\r\n";
  const std::string after = "a/b\r\n";
  for (int loaded_before_kill : {200, 1500, 2800}) {
    SCOPED_TRACE(loaded_before_kill);
    temp_dir dir;
    for (int i = 0; i < files; ++i)
      write_file(dir.file("f" + std::to_string(i) + ".txt"), before);
    running_tool running = start_tool(dir.path, under_wine());
    const std::string marker = "Loading File:";
    std::string out;
    for (int waited = 0; waited < 60000; waited += 5) {
      out = read_file(running.capture->file("stdout"));
      int seen = 0;
      for (std::size_t at = out.find(marker); at != std::string::npos;
           at = out.find(marker, at + 1)) {
        ++seen;
      }
      if (seen >= loaded_before_kill)
        break;
      usleep(5000);
    }
    kill(running.pid, SIGKILL);
    wait_tool(running);
    // Wine's server closes the killed process's handles, and so deletes
    // its new files, once it sees the process gone: soon, not at once.
    auto hidden_names = [&dir] {
      std::vector<std::string> hidden;
      for (const std::string& name : list_dir(dir.path)) {
        if (name.starts_with(".tidy_paths-"))
          hidden.push_back(name);
      }
      return hidden;
    };
    // A file may go between its listing and its look.
    auto all_empty = [&dir](const std::vector<std::string>& names) {
      return std::all_of(names.begin(), names.end(), [&dir](const auto& name) {
        struct stat info;
        return stat(dir.file(name).c_str(), &info) != 0 || info.st_size == 0;
      });
    };
    for (int waited = 0; waited < 10000 && !all_empty(hidden_names());
         waited += 20) {
      usleep(20000);
    }
    std::vector<std::string> left = hidden_names();
    EXPECT_LE(left.size(), 1u);
    EXPECT_TRUE(all_empty(left) ||
                (left.size() == 1 && read_file(dir.file(left[0])) == after));
    std::vector<std::string> expected;
    for (int i = 0; i < files; ++i)
      expected.push_back("f" + std::to_string(i) + ".txt");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = list_dir(dir.path);
    std::erase_if(names, [](const std::string& name) {
      return name.starts_with(".tidy_paths-");
    });
    EXPECT_EQ(names, expected);
    int converted = 0;
    for (const std::string& name : names) {
      std::string text = read_file(dir.file(name));
      EXPECT_TRUE(text == before || text == after) << name << ": " << text;
      converted += text == after;
    }
    EXPECT_LT(converted, files);

    // The next run removes what a killed run left, visible or hidden,
    // with text or without, and only that: not a copy that a live run
    // holds, nor a file of another name.
    write_file(dir.file(".tidy_paths-c0ffee"), after);
    write_file(dir.file(".tidy_paths-0empty"), "");
    write_file(dir.file(".tidy_paths-live00"), after);
    write_file(dir.file(".tidy_paths-notours"), after);
    // Left read-only after a rename whose outcome was unknown.
    write_file(dir.file(".tidy_paths-kept00"), after);
    ASSERT_EQ(chmod(dir.file(".tidy_paths-kept00").c_str(), 0444), 0);
    file_holder live(dir.path, ".tidy_paths-live00", "");
    ASSERT_TRUE(live.holding) << "the holder did not start";
    run_result rerun = run_tool(dir.path, under_wine());
    live.release();
    EXPECT_EQ(rerun.err, "");
    EXPECT_EQ(rerun.exit_code, 0);
    expected.push_back(".tidy_paths-kept00");
    expected.push_back(".tidy_paths-live00");
    expected.push_back(".tidy_paths-notours");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(dir.path), expected);
    for (int i = 0; i < files; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      EXPECT_EQ(read_file(dir.file(name)), after) << name;
    }
  }
}

}  // namespace
