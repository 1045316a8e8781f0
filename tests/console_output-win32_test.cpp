// The output on Windows, run under Wine: text mode's line ends written by
// hand, and what a console is given for bytes of any encoding.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console_output.h"

namespace {

// A new, empty file in the temporary directory.
std::string new_temp_file() {
  char path[MAX_PATH];
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "out", 0, path);
  return path;
}

// What a console shows for bytes given in pieces, as the writes of a run
// give them; what is cut at the end of the last piece is not shown.
std::wstring shown(const std::vector<std::string>& pieces, unsigned code_page) {
  std::string cut;
  std::wstring all;
  std::wstring wide;
  for (const std::string& piece : pieces) {
    console_characters(cut, piece.data(), piece.size(), code_page, wide);
    all += wide;
  }
  return all;
}

TEST(ConsoleCharacters, ShowUtf8AsItIsAndOtherBytesInTheCodePage) {
  struct characters_case {
    std::vector<std::string> pieces;
    unsigned code_page;
    std::wstring shown;
  };
  for (const characters_case& c : {
           characters_case{{"Caf\xc3\xa9.txt\n"}, 850, L"Caf\u00e9.txt\n"},
           characters_case{
               {"\xe2\x82\xac \xf0\x9f\x98\x80"}, 437, L"\u20ac \U0001f600"},
           // Latin-1 text: not UTF-8, so as the console's code page has it.
           characters_case{{"Men\xfc\n"}, 1252, L"Men\u00fc\n"},
           characters_case{{"Men\xfc\n"}, 850, L"Men\u00b3\n"},
           // A lead byte without its continuation, then valid UTF-8.
           characters_case{{"\xc3 \xc3\xa9"}, 1252, L"\u00c3 \u00e9"},
           // A surrogate's sequence is no UTF-8.
           characters_case{{"\xed\xa0\x80"}, 1252, L"\u00ed\u00a0\u20ac"},
           // UTF-8 cut between writes.
           characters_case{{"a\xe5",
                            "\x9c\xb0"
                            "b"},
                           437,
                           L"a\u5730b"},
           characters_case{{"\xf0\x9f", "\x98", "\x80"}, 437, L"\U0001f600"},
           // Cut at the end of a piece that holds text in the code page too.
           characters_case{{"M\xfc \xc3", "\xa9"}, 1252, L"M\u00fc \u00e9"},
           characters_case{{"\xfc\xe5\x9c", "\xb0"}, 1252, L"\u00fc\u5730"},
           // Two bytes a character: Shift-JIS (whose second byte may be a
           // backslash), GBK, Big5 and UHC, also beside UTF-8, and a
           // character cut between writes.
           characters_case{{"\x83\x5c\x82\xa0\n"}, 932, L"\u30bd\u3042\n"},
           characters_case{
               {"\xc4\xe3\xba\xc3 \xc3\xa9"}, 936, L"\u4f60\u597d \u00e9"},
           characters_case{{"\xa7\x41"}, 950, L"\u4f60"},
           characters_case{{"\xc7\xd1\xb1\xdb"}, 949, L"\ud55c\uae00"},
           characters_case{{"x\x83", "\x5c"}, 932, L"x\u30bd"},
           characters_case{{"\xc4", "\xe3"}, 936, L"\u4f60"},
       }) {
    EXPECT_EQ(shown(c.pieces, c.code_page), c.shown)
        << testing::PrintToString(c.pieces);
  }
}

// To a file, each line feed leaves as the pair, as text mode has it, also
// after a carriage return and across the ends of large writes.
TEST(WriteOut, WritesEachLineFeedAsAPairToAFile) {
  std::string path = new_temp_file();
  int fd = _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
  ASSERT_GE(fd, 0);
  std::string text = "a\nb\r\n\n";
  text += std::string(200000, 'x') + "\n";
  {
    console_output out(fd, 4096);
    gather_text(out, text.data(), text.size());
    flush_console(out);
    EXPECT_EQ(out.error, 0);
  }
  _close(fd);
  std::string expected = "a\r\nb\r\r\n\r\n" + std::string(200000, 'x') + "\r\n";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  std::string written(expected.size() + 16, '\0');
  DWORD got = 0;
  ReadFile(file, written.data(), static_cast<DWORD>(written.size()), &got,
           nullptr);
  CloseHandle(file);
  DeleteFileA(path.c_str());
  written.resize(got);
  EXPECT_EQ(written, expected);
}

// A full pipe in PIPE_NOWAIT mode takes no byte and says that it
// succeeded, for as long as nobody reads it: the output gives up with an
// error instead of trying for ever.
TEST(WriteOut, GivesUpOnAPipeThatTakesNothing) {
  HANDLE server =
      CreateNamedPipeA("\\\\.\\pipe\\tidy_paths-nowait", PIPE_ACCESS_INBOUND,
                       PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 16, 16, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA("\\\\.\\pipe\\tidy_paths-nowait", GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD mode = PIPE_NOWAIT;
  SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string text(1 << 20, 'x');
  {
    console_output out(fd, 4096);
    gather_text(out, text.data(), text.size());
    flush_console(out);
    EXPECT_EQ(out.error, EAGAIN);
  }
  _close(fd);
  CloseHandle(server);
}

// Device types as [MS-FSCC] 2.5.10 and winioctl.h give them: only NUL's
// counts as discarding; a printer, a serial port, a console or a disk is
// written to.
TEST(DiscardsOutput, OnlyTheNullDeviceType) {
  const struct {
    unsigned long device_type;
    bool discards;
  } cases[] = {{0x15, true},  {0x18, false}, {0x1b, false},
               {0x50, false}, {0x07, false}, {0x08, false}};
  for (const auto& c : cases)
    EXPECT_EQ(is_null_device(c.device_type), c.discards) << c.device_type;
}

TEST(DiscardsOutput, OnlyNulOfTheHandlesAProgramMayWriteTo) {
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  int nul_fd = _open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_WRONLY);
  EXPECT_TRUE(discards_output(nul_fd));
  _close(nul_fd);

  std::string path = new_temp_file();
  int file_fd = _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
  ASSERT_GE(file_fd, 0);
  EXPECT_FALSE(discards_output(file_fd));
  _close(file_fd);
  DeleteFileA(path.c_str());

  int pipe_fds[2];
  ASSERT_EQ(_pipe(pipe_fds, 4096, _O_BINARY), 0);
  EXPECT_FALSE(discards_output(pipe_fds[1]));
  _close(pipe_fds[0]);
  _close(pipe_fds[1]);
}

// Each way of the pause for the standard handles a run may have: a pipe
// always gets the prompt in its stream; a key read from a console gets
// its prompt there, unless the console shows only what goes through its
// handles (Wine on a Unix terminal) and no output is one of them.
TEST(PauseWay, FollowsTheStandardHandles) {
  const struct {
    pause_handles handles;
    pause_way way;
  } cases[] = {
      // A console window, double-clicked or from a command prompt.
      {{false, true, true, true, false}, pause_way::at_output},
      {{false, true, true, false, true}, pause_way::at_output},
      // > log: on the console, also with standard error in the log,
      // which Windows' console window still shows, and Wine's does not.
      {{false, true, false, true, false}, pause_way::on_console},
      {{false, true, false, true, true}, pause_way::on_console},
      {{false, true, false, false, false}, pause_way::on_console},
      {{false, true, false, false, true}, pause_way::into_stream},
      // | more, | less, with or without a console.
      {{true, true, false, true, false}, pause_way::into_stream},
      {{true, true, false, false, true}, pause_way::into_stream},
      {{true, false, false, false, false}, pause_way::into_stream},
      // No console: PAUSE reads the key from standard input as it is.
      {{false, false, false, false, false}, pause_way::at_output},
      {{false, false, false, false, true}, pause_way::at_output},
  };
  for (const auto& c : cases) {
    const pause_handles& h = c.handles;
    EXPECT_EQ(choose_pause_way(h), c.way)
        << h.output_is_pipe << h.input_is_console << h.output_is_console
        << h.error_is_console << h.console_shows_only_its_handles;
  }
}

}  // namespace
