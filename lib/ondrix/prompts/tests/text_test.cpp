#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "text/texts.h"
#include "text_internal.h"

namespace {
using namespace ondrix::prompts;

TEST(UnescapeLc, MarkersAndEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"#\"", ""},
      {"#\"\"", ""},
      {"#\"abc\"#", "abc"},
      {"#\"abc\"", "abc"},
      {"#\"abc", "abc"},
      {"abc\"#", "abc\"#"},
      {"", ""},
      {"a\\nb", "a\nb"},
      {"a\\\\b", "a\\b"},
      {"\\\"q\\\"", "\"q\""},
      {"\\r\\t", "\r\t"},
      {"\\u0041\\0", "\\u0041\\0"},
      {"end\\", "end\\"},
      {"\\\\n", "\\n"},
      {"\\é ü", "\\é ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_lc(c.in), c.out) << c.in;
}

TEST(ReplaceAll, EveryOccurrenceAndNoSelfSearch) {
  std::string t = "{a}-{a}-{b}";
  replace_all(t, "{a}", "{a}{b}");
  EXPECT_EQ(t, "{a}{b}-{a}{b}-{b}");
  replace_all(t, "{b}", "X");
  EXPECT_EQ(t, "{a}X-{a}X-X");
}

TEST(Sections, HeadingSectionAndTitledBlock) {
  EXPECT_EQ(render_section("T", ""), render_heading("T"));
  const std::string s = render_section("Title {body}", "B {heading}");
  EXPECT_NE(s.find("Title B {heading}"), std::string::npos) << s;
  EXPECT_NE(s.find("B {heading}"), std::string::npos);

  EXPECT_FALSE(titled_text_block("T", " \t\n\r\u00a0\u2003").has_value());
  auto b = titled_text_block("T", "  body \n");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "text");
  ASSERT_EQ(b->children.size(), 1u);
  EXPECT_EQ(b->children[0].name, "titled");
  EXPECT_EQ(b->children[0].text, "\n\nT:\nbody");
}

TEST(Unicode, TrimAndScalarCount) {
  EXPECT_EQ(trim_white_space("\u3000\u2028 x y\u0085\t"), "x y");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("  \xff "), "\xff");     // a stray byte stops the trimming
  EXPECT_EQ(scalar_count("aé€😀"), 4u);
}

// Every instruction text carries the placeholders its renderer fills, and no other; texts used
// as stored carry no raw markers or escapes that would show up in a prompt.
TEST(InstructionTexts, PlaceholdersAndStoredForm) {
  const std::regex placeholder(R"(\{[a-z_]+\})");
  std::set<std::string> names;
  for (const auto& t : texts::all()) {
    EXPECT_TRUE(names.insert(std::string(t.name)).second) << t.name;
    std::set<std::string> want;
    std::string list(t.placeholders);
    for (std::sregex_iterator it(list.begin(), list.end(), placeholder), end; it != end; ++it)
      want.insert(it->str());
    std::set<std::string> have;
    std::string body(t.stored);
    for (std::sregex_iterator it(body.begin(), body.end(), placeholder), end; it != end; ++it)
      have.insert(it->str());
    EXPECT_EQ(have, want) << t.name;
    EXPECT_FALSE(trim_white_space(t.stored).empty()) << t.name;
    if (!t.prepared) {
      EXPECT_FALSE(t.stored.starts_with("#\"")) << t.name;
      EXPECT_EQ(t.stored.find('\\'), std::string_view::npos) << t.name;
    }
  }
  EXPECT_EQ(scalar_count(texts::get(texts::TextId::statistics_missing)), 3u);
  EXPECT_EQ(texts::get(texts::TextId::variable_details_separator).size(), 2u);
}

}  // namespace

// The one-pass fill must give what replacing one placeholder after the other gives, also where
// a value or a stray brace could form a later placeholder.
TEST(ReplaceAll, FillPlaceholdersMatchesSequentialReplacement) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Case> cases = {
      {"a={a} b={b} a={a}", {{"{a}", "1"}, {"{b}", "2"}}},
      {"{a}{b}", {{"{a}", "{b}"}, {"{b}", "x"}}},       // cascade through a value
      {"{pre{a}", {{"{a}", "b}"}, {"{preb}", "hit"}}},  // a value closes a stray brace
      {"{x{a}y}", {{"{a}", ""}, {"{xy}", "joined"}}},   // stray braces around a placeholder
      {"no placeholders", {{"{a}", "1"}}},
      {"{b}", {{"{a}", "1"}, {"{b}", "{a}"}}},  // an earlier placeholder is not searched again
  };
  for (const Case& c : cases) {
    std::string sequential = c.text;
    for (const auto& [p, v] : c.values) replace_all(sequential, p, v);
    std::vector<Fill> fills;
    for (const auto& [p, v] : c.values) fills.emplace_back(p, v);
    std::string one_pass = c.text;
    fill_placeholders(one_pass, fills);
    EXPECT_EQ(one_pass, sequential) << c.text;
  }
}
