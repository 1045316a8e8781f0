#include "search_names.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

namespace {

// U+1F600 as the search hands it over: its surrogates U+D83D and U+DE00,
// each as a three-byte sequence.
const std::string smile_halves = "\xED\xA0\xBD\xED\xB8\x80";
const std::string smile = "\xF0\x9F\x98\x80";
const std::string high_half = "\xED\xA0\xBD";  // U+D83D
const std::string low_half = "\xED\xB8\x80";   // U+DE00

TEST(SearchNames, JoinsEachSurrogatePairAndKeepsEverythingElse) {
  struct {
    std::string found;
    std::string joined;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"smile" + smile_halves + ".txt", "smile" + smile + ".txt"},
      {smile_halves + smile_halves, smile + smile},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      // A half alone, or two in the wrong order, is no pair.
      {high_half + ".txt", high_half + ".txt"},
      {low_half + high_half, low_half + high_half},
      {high_half + high_half + low_half, high_half + smile},
      // Cut at the end of the record.
      {high_half + "\xED\xB8", high_half + "\xED\xB8"},
      // The first and last unit of each half: paired, and in the wrong
      // order.
      {"\xED\xA0\x80\xED\xB0\x80", "\xF0\x90\x80\x80"},  // U+10000
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\xA0\x80\xED\xBF\xBF", "\xF0\x90\x8F\xBF"},  // U+103FF
      {"\xED\xAF\xBF\xED\xB0\x80", "\xF4\x8F\xB0\x80"},  // U+10FC00
      {"\xED\xBF\xBF\xED\xA0\x80", "\xED\xBF\xBF\xED\xA0\x80"},
      // A low half after anything but a high one stays alone: after three
      // bytes of one letter or of three, after a low half, and after
      // U+D7FF, the character just below the halves.
      {"\xE5\x9C\xB0" + low_half, "\xE5\x9C\xB0" + low_half},
      {"abc" + low_half, "abc" + low_half},
      {low_half + low_half, low_half + low_half},
      {"\xED\x9F\xBF" + low_half, "\xED\x9F\xBF" + low_half},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined_surrogate_pairs(c.found), c.joined) << c.found;
}

TEST(SearchNames, DecodesNamesWithPairsAndLoneHalves) {
  struct {
    std::string name;
    std::u16string units;
  } cases[] = {
      {"a.txt", u"a.txt"},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xE5\x9C\xB0", u"\u5730"},
      {smile, u"\U0001F600"},
      {high_half + "x", std::u16string{0xD83D, u'x'}},
      {low_half, std::u16string{0xDE00}},
      // The first and last unit of each half, alone.
      {"\xED\xA0\x80", std::u16string{0xD800}},
      {"\xED\xAF\xBF", std::u16string{0xDBFF}},
      {"\xED\xB0\x80", std::u16string{0xDC00}},
      {"\xED\xBF\xBF", std::u16string{0xDFFF}},
      // The first and last character of each length.
      {"\x7F", u"\u007f"},
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07ff"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xEF\xBF\xBF", u"\uffff"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    std::u16string units;
    EXPECT_TRUE(utf16_units_of(c.name, units)) << c.name;
    EXPECT_EQ(units, c.units) << c.name;
  }
  // Overlong forms just below each length's first character, and one past
  // the last of all.
  for (const std::string bad :
       {"\x80", "a\xC3", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF",
        "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xFF",
        "\xE5\x9C"
        "a"}) {
    std::u16string units;
    EXPECT_FALSE(utf16_units_of(bad, units)) << testing::PrintToString(bad);
  }
}

// A record of 512 bytes holds 511 of a name: from 509 bytes on, a next
// character of three bytes may not have fitted; below, every one did.
TEST(SearchNames, TellsANameThatMayBeCutAndOneThatMatches) {
  EXPECT_FALSE(may_be_cut_by_search(255, 512));
  EXPECT_FALSE(may_be_cut_by_search(508, 512));
  EXPECT_TRUE(may_be_cut_by_search(509, 512));
  EXPECT_TRUE(may_be_cut_by_search(511, 512));
  EXPECT_TRUE(has_extension("a.txt", ".txt"));
  EXPECT_TRUE(has_extension("README.TXT", ".txt"));
  EXPECT_TRUE(has_extension(".Txt", ".txt"));
  EXPECT_FALSE(has_extension("a.txt.bak", ".txt"));
  EXPECT_FALSE(has_extension("txt", ".txt"));
  EXPECT_FALSE(has_extension("\xE5\x9C\xB0\xE5\x9C", ".txt"));
  // Names that Windows' search matches by their short names.
  for (const char* name : {"LEVEL.TXTZ", "list.txt1", "notes.txt~"})
    EXPECT_FALSE(has_extension(name, ".txt")) << name;
}

// Only ENOENT says that every entry was seen; a search that stops with
// no reason at all was cut short.
TEST(SearchNames, TellsASearchCutShortFromOneThatEnded) {
  EXPECT_FALSE(search_ended_early(0, 0));
  EXPECT_FALSE(search_ended_early(-1, ENOENT));
  EXPECT_TRUE(search_ended_early(-1, 0));
  EXPECT_TRUE(search_ended_early(-1, EACCES));
  EXPECT_TRUE(search_ended_early(-1, ENOMEM));
}

}  // namespace
