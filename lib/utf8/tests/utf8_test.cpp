#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrane::utf8;

namespace {
constexpr const char* R = "\xEF\xBF\xBD";
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},
      {"\xE2\x82", R},  // cut-off sequence: one replacement
      {"\xE2\x82"
       "x",
       std::string(R) + "x"},
      {"\xC0\xAF", std::string(R) + R},                  // overlong lead byte, then a lone tail
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // past U+10FFFF
      {"\xF0\x9F\x98", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeGivesCodePointsAndLengths) {
  const std::string s = "A\xC3\xA9\xF0\x9F\x98\x80";
  auto a = decode(s, 0), e = decode(s, 1), smile = decode(s, 3);
  EXPECT_EQ(a.code_point, U'A');
  EXPECT_EQ(e.code_point, U'\u00E9');
  EXPECT_EQ(e.length, 2u);
  EXPECT_EQ(smile.code_point, U'\U0001F600');
  EXPECT_EQ(smile.length, 4u);
  EXPECT_TRUE(smile.valid);
  EXPECT_FALSE(decode("\xFF", 0).valid);
}

TEST(Utf8, CountsAndCutsByCharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, an emoji, z
  EXPECT_EQ(first_scalars(text, 0), "");
  EXPECT_EQ(first_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_scalars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");  // never inside a character
  EXPECT_EQ(first_scalars(text, 99), text);
  EXPECT_EQ(first_scalars("\xE2\x82x", 1), "\xE2\x82");  // a cut-off sequence is one character
  EXPECT_EQ(utf16_length(text), 5u);                     // the emoji is a surrogate pair
  EXPECT_EQ(utf16_length("\xFF\xE2\x82"), 2u);           // as many as their replacements
  EXPECT_EQ(utf16_length(""), 0u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndStopsAtIllFormedBytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {" \t\r\n\v\f x y \n", "x y"},
      {"\xE3\x80\x80\xE2\x80\xA8 x\xC2\x85\xC2\xA0", "x"},  // U+3000, U+2028, NEL, NBSP
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is not White_Space
      {"  ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},                    // an ill-formed byte is kept, spaces around it go
      {"x \xC2\x80\xA0", "x \xC2\x80\xA0"},  // a lone tail byte after U+0080 is not NBSP
      {"\xA0 x", "\xA0 x"},
      {"x\xF0\x9F\x98\x80 ", "x\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}
