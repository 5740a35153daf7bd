#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "utf8/controls.h"
#include "utf8_internal.h"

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

namespace {

// The character-by-character decoder is the reference the fast checks are held against.
bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void expect_all_paths(const std::string& s, bool want) {
  EXPECT_EQ(is_valid(s), want) << testing::PrintToString(s);
  EXPECT_EQ(detail::is_valid_scalar(s), want) << testing::PrintToString(s);
  if (detail::cpu_has_avx2()) {
    EXPECT_EQ(detail::is_valid_avx2(s), want) << testing::PrintToString(s);
  }
}

}  // namespace

// Each sequence at every position of a text long enough for the vector path, so it also lands
// across the 32- and 64-byte block edges and at the very end (where a cut-off sequence must fail).
TEST(Utf8, EveryPathAcceptsWellFormedAndRefusesIllFormedAtEveryPosition) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\x7F", true},
      {"\xC2\x80", true},               // U+0080
      {"\xDF\xBF", true},               // U+07FF
      {"\xE0\xA0\x80", true},           // U+0800
      {"\xED\x9F\xBF", true},           // U+D7FF
      {"\xEE\x80\x80", true},           // U+E000
      {"\xEF\xBF\xBF", true},           // U+FFFF
      {"\xF0\x90\x80\x80", true},       // U+10000
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong
      {"\xE0\x9F\xBF", false},          // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},      // overlong four-byte
      {"\xED\xA0\x80", false},          // high surrogate
      {"\xED\xBF\xBF", false},          // low surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xF5\x80\x80\x80", false},      // lead byte past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
      {"\x80", false},          // lone continuation
      {"\xC3\xA9\xA9", false},  // one continuation too many
      {"\xE2\x82", false},      // cut off
      {"\xF0\x9F\x98", false},
      {"\xE2\x82\xAC\x80", false},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    const std::string seq = c.bytes;
    for (std::size_t pos = 0; pos <= 70; ++pos) {
      expect_all_paths(std::string(pos, 'a') + seq + std::string(70, 'b'), c.valid);
      expect_all_paths(std::string(pos + 64, 'a') + seq, c.valid);  // at the end of the text
    }
  }
}

TEST(Utf8, FastPathsAgreeWithTheDecoderOnRandomText) {
  std::mt19937 rng(20261216);
  const char32_t points[] = {U'a',          U'\u00E9',     U'\u07FF',    U'\u0800',
                             U'\u20AC',     U'\uD7FF',     U'\uE000',    U'\uFFFD',
                             U'\U00010000', U'\U0001F600', U'\U0010FFFF'};
  auto encode = [](char32_t cp, std::string& out) { veltrane::utf8::append(out, cp); };

  int invalid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 120);
    for (int k = 0; k < pieces; ++k) {
      const unsigned pick = rng() % 16;
      if (pick < 6)
        s.append(rng() % 40, 'x');  // ASCII runs of every length
      else
        encode(points[rng() % std::size(points)], s);
    }
    // Most rounds break the text in one place: a random byte, or a byte dropped.
    if (!s.empty() && rng() % 4 != 0) {
      const std::size_t at = rng() % s.size();
      if (rng() % 2)
        s[at] = static_cast<char>(rng() % 256);
      else
        s.erase(at, 1);
    }
    const bool want = reference_valid(s);
    invalid_seen += want ? 0 : 1;
    ASSERT_EQ(detail::is_valid_scalar(s), want) << testing::PrintToString(s);
    if (detail::cpu_has_avx2()) {
      ASSERT_EQ(detail::is_valid_avx2(s), want) << testing::PrintToString(s);
    }
  }
  EXPECT_GT(invalid_seen, 5000);  // the mutations do reach the refusing paths
}

TEST(Utf8, EachControlRuleKeepsItsOwnVerdicts) {
  struct Case {
    std::string text;
    bool ascii, ascii_but_tab,
        any;  // has_ascii_control, has_ascii_control_but_tab, has_control_character
  };
  const Case cases[] = {
      {"", false, false, false},
      {"Bearer abc.def-_~", false, false, false},
      {"a\tb", true, false, true},
      {"a\rb", true, true, true},
      {"a\nb", true, true, true},
      {std::string("a\0b", 3), true, true, true},
      {"\x1f", true, true, true},
      {"\x7f", true, true, true},
      {" ~", false, false, false},                            // the printable ends of ASCII
      {"\xC2\x80", false, false, true},                       // U+0080, the first C1 control
      {"\xC2\x9F", false, false, true},                       // U+009F, the last
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC", false, false, false},  // no-break space, e-acute, euro
      {"\xE2\x80\x8B", false, false, false},  // zero-width space: a format character, not Cc
      {"x\xC2", false, false, false},         // a cut-off lead byte is no control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_ascii_control(c.text), c.ascii) << testing::PrintToString(c.text);
    EXPECT_EQ(has_ascii_control_but_tab(c.text), c.ascii_but_tab) << testing::PrintToString(c.text);
    EXPECT_EQ(has_control_character(c.text), c.any) << testing::PrintToString(c.text);
  }
}
