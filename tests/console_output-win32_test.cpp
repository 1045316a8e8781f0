// The output on Windows, run under Wine: text mode's line ends written by
// hand, and what a console is given for bytes of any encoding.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "console_output.h"

namespace {

TEST(ConsoleCharacters, ShowUtf8AsItIsAndOtherBytesInTheCodePage) {
  struct characters_case {
    std::string bytes;
    unsigned code_page;
    std::wstring shown;
  };
  for (const characters_case& c : {
           characters_case{"Caf\xc3\xa9.txt\n", 850, L"Caf\u00e9.txt\n"},
           characters_case{"\xe2\x82\xac \xf0\x9f\x98\x80", 437,
                           L"\u20ac \U0001f600"},
           // Latin-1 text: not UTF-8, so as the console's code page has it.
           characters_case{"Men\xfc\n", 1252, L"Men\u00fc\n"},
           characters_case{"Men\xfc\n", 850, L"Men\u00b3\n"},
           // A lead byte without its continuation, then valid UTF-8.
           characters_case{"\xc3 \xc3\xa9", 1252, L"\u00c3 \u00e9"},
       }) {
    EXPECT_EQ(console_characters(c.bytes.data(), c.bytes.size(), c.code_page),
              c.shown)
        << c.bytes;
  }
}

// To a file, each line feed leaves as the pair, as text mode has it, also
// after a carriage return and across the ends of large writes.
TEST(WriteOut, WritesEachLineFeedAsAPairToAFile) {
  char path[MAX_PATH];
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "out", 0, path);
  int fd = _open(path, _O_WRONLY | _O_BINARY | _O_TRUNC);
  ASSERT_GE(fd, 0);
  std::string text = "a\nb\r\n\n";
  text += std::string(200000, 'x') + "\n";
  {
    console_output out(fd, 4096);
    write_console(out, text.data(), text.size());
    flush_console(out);
    EXPECT_EQ(out.error, 0);
  }
  _close(fd);
  std::string expected = "a\r\nb\r\r\n\r\n" + std::string(200000, 'x') + "\r\n";
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::string written(expected.size() + 16, '\0');
  DWORD got = 0;
  ReadFile(file, written.data(), static_cast<DWORD>(written.size()), &got,
           nullptr);
  CloseHandle(file);
  DeleteFileA(path);
  written.resize(got);
  EXPECT_EQ(written, expected);
}

}  // namespace
