#include "utf8/utf8.h"

#include <gtest/gtest.h>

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
