#include "lossless_utf8.h"

#include <allegro.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The name as the library's search hands it over: converted from U_UTF8
// to U_CURRENT into a record's room, as al_findnext does.
std::string as_searched(const std::string& name) {
  char record[sizeof al_ffblk::name];
  do_uconvert(name.c_str(), U_UTF8, record, U_CURRENT, sizeof record);
  return record;
}

class LosslessUtf8 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_lossless_utf8(); }
};

// The values of each character in turn, as the library reads a string.
std::vector<int> values_of(const std::string& text) {
  std::vector<int> values;
  char* at = const_cast<char*>(text.c_str());
  while (int c = lossless_utf8_getx(&at))
    values.push_back(c);
  return values;
}

TEST_F(LosslessUtf8, DecodesValidUtf8AndEscapesEveryOtherByte) {
  struct {
    std::string text;
    std::vector<int> values;
  } cases[] = {
      {"a.txt", {'a', '.', 't', 'x', 't'}},
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       {0x20AC, 0x1F600, 0x10FFFF}},
      // Overlong forms of '/', '.', NUL and 't'.
      {"\xC0\xAF", {0xDCC0, 0xDCAF}},
      {"\xC0\xAE", {0xDCC0, 0xDCAE}},
      {"\xC0\x80", {0xDCC0, 0xDC80}},
      {"\xC1\xB4", {0xDCC1, 0xDCB4}},
      {"\xE0\x80\xAF", {0xDCE0, 0xDC80, 0xDCAF}},
      {"\xF0\x80\x80\xAF", {0xDCF0, 0xDC80, 0xDC80, 0xDCAF}},
      // Stray continuation bytes, a cut sequence, a surrogate, past
      // U+10FFFF, and the lead bytes that no UTF-8 has.
      {"\x80\xBF", {0xDC80, 0xDCBF}},
      {"a\xC3", {'a', 0xDCC3}},
      {"\xE2\x82z", {0xDCE2, 0xDC82, 'z'}},
      {"\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},
      {"\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
      {"\xF5\x80", {0xDCF5, 0xDC80}},
      {"\xFD\x80\x80\x80\x80\x80",
       {0xDCFD, 0xDC80, 0xDC80, 0xDC80, 0xDC80, 0xDC80}},
      {"\xFF", {0xDCFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_of(c.text), c.values) << c.text;
    EXPECT_EQ(lossless_utf8_getc(c.text.c_str()), c.values[0]) << c.text;
  }
}

TEST_F(LosslessUtf8, WritesEachValueInTheWidthItSays) {
  for (int c : {0x01, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xDC7F, 0xDC80, 0xDCFF,
                0xDD00, 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0x7FFFFFFF, -1}) {
    char out[8] = {};
    int width = lossless_utf8_setc(out, c);
    EXPECT_EQ(width, lossless_utf8_cwidth(c)) << c;
    EXPECT_EQ(lossless_utf8_isok(c) != 0, c >= 0 && c <= 0x10FFFF) << c;
    // No value but their own is written as a slash or as NUL.
    EXPECT_NE(out[0], '/') << c;
    // A surrogate that stands for no byte is written as the library wrote
    // it, and read back as the bytes it is; every other value comes back.
    if (lossless_utf8_isok(c) &&
        !(c >= 0xD800 && c <= 0xDFFF && (c < 0xDC80 || c > 0xDCFF))) {
      EXPECT_EQ(lossless_utf8_width(out), width) << c;
      char* at = out;
      EXPECT_EQ(lossless_utf8_getx(&at), c);
      EXPECT_EQ(at, out + width);
    }
  }
}

// Every string of up to two bytes, and many longer ones at random, comes
// back from the library's conversion as it was.
TEST_F(LosslessUtf8, TheSearchsConversionGivesEveryNameBackAsItWas) {
  for (int a = 1; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string name = {static_cast<char>(a), static_cast<char>(b)};
      if (b == 0)
        name.pop_back();
      ASSERT_EQ(as_searched(name), name) << a << " " << b;
    }
  }
  std::mt19937 random(39);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> lead(0x80, 0xFF);
  for (int i = 0; i < 200000; ++i) {
    std::string name;
    for (int n = 0; n < 12; ++n)
      name.push_back(
          static_cast<char>(n % 3 == 0 ? lead(random) : byte(random)));
    ASSERT_EQ(as_searched(name), name);
  }
  // The longest name a directory holds, of bytes that take the most room.
  std::string longest;
  while (longest.size() < 255)
    longest += "\xF0\x9F\x98\x80\xFF";
  longest.resize(255);
  EXPECT_EQ(as_searched(longest), longest);
}

}  // namespace
