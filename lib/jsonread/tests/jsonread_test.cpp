#include "jsonread/jsonread.h"

#include <gtest/gtest.h>

using veltrane::jsonread::loose_shape;
using veltrane::jsonread::read;
using veltrane::jsonread::Shape;
using veltrane::jsonread::strict_shape;
using Kind = Shape::Kind;
using Repeats = Shape::Repeats;

namespace {

const Shape ITEM{.kind = Kind::Record, .members = {{"t", &strict_shape()}}};
const Shape ITEMS{.kind = Kind::List, .element = &ITEM};
const Shape ITEM_MAP{.kind = Kind::Map, .element = &ITEM};
// {"a": kept strictly, "free": kept loosely, "items": [{"t": ...}], "map": {name: {"t": ...}}}
const Shape RECORD{.kind = Kind::Record,
                   .members = {{"a", &strict_shape()},
                               {"free", &loose_shape()},
                               {"items", &ITEMS},
                               {"map", &ITEM_MAP}},
                   .positional = {&strict_shape(), &ITEMS}};
const Shape NAMED{
    .kind = Kind::Record, .members = {{"a", &strict_shape()}}, .repeats = Repeats::Named};
const Shape LATER{
    .kind = Kind::Record, .members = {{"a", &strict_shape()}}, .repeats = Repeats::LaterWins};

struct Case {
  const char* text;
  const Shape* shape;
  const char* expected;  // the value read, dumped; or "error: <part of the text>"
};

}  // namespace

TEST(JsonRead, SkipsWhatTheShapeIgnoresAndChecksWhatItKeeps) {
  const Case cases[] = {
      // skipped members: repeated keys and numbers beyond a double inside them cannot fail
      {R"({"a":1,"x":{"k":1,"k":2,"n":1.5e400,"d":[-1e999]},"y":1e400})", &RECORD, R"({"a":1})"},
      {R"({"y":1.5e400,"a":2})", &RECORD, R"({"a":2})"},
      {R"({"s":"q\"1e400","a":1e400})", &RECORD, "error: number overflow at byte 20"},
      {R"({"a":"1e400"})", &RECORD, R"({"a":"1e400"})"},
      {"1e-400", &strict_shape(), "0.0"},
      {"-1e400", &strict_shape(), "error: number overflow at byte 0"},
      // repeated keys
      {R"({"a":1,"a":2})", &RECORD, "error: duplicate field `a`"},
      {R"({"a":1,"x":1,"x":2})", &RECORD, "error: duplicate field `x`"},
      {R"({"a":1,"x":1,"x":2})", &NAMED, R"({"a":1})"},
      {R"({"a":1,"a":2})", &NAMED, "error: duplicate field `a`"},
      {R"({"a":1,"a":2})", &LATER, R"({"a":2})"},
      {R"({"a":{"b":1,"b":2}})", &RECORD, "error: duplicate field `b`"},
      {R"({"free":{"b":1,"b":[2,{"c":1,"c":3}]}})", &RECORD, R"({"free":{"b":[2,{"c":3}]}})"},
      {R"({"free":{"n":1e400}})", &RECORD, "error: number overflow"},
      // nested shapes: lists, maps whose names may repeat, records given as arrays
      {R"({"items":[{"t":1,"junk":{"z":1,"z":1e999}},{"t":2}]})", &RECORD,
       R"({"items":[{"t":1},{"t":2}]})"},
      {R"({"map":{"p":{"t":1},"p":{"t":2,"u":1e400}}})", &RECORD, R"({"map":{"p":{"t":2}}})"},
      {R"([{"b":1},[{"t":3,"x":{"y":1,"y":1e400}}],"extra"])", &RECORD,
       R"([{"b":1},[{"t":3}],"extra"])"},
      {R"({"items":{"t":1}})", &RECORD, R"({"items":{"t":1}})"},  // the decoder refuses it
      // one value, nothing after it
      {R"({"a":1} x)", &RECORD, "error: syntax error"},
      {R"({"a":1e400} x)", &RECORD, "error: "},
      {"", &RECORD, "error: "},
  };
  for (const auto& c : cases) {
    auto r = read(c.text, *c.shape);
    std::string got = r ? r->dump() : "error: " + r.error();
    std::string want = c.expected;
    if (want.starts_with("error: ")) {
      EXPECT_FALSE(r) << c.text << " gave " << got;
      EXPECT_NE(got.find(want.substr(7)), std::string::npos) << c.text << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.text;
    }
  }
}

// The reader's own syntax checks, kept and skipped alike, against nlohmann-json's verdict on the
// same text: what one accepts the other accepts, and a kept value reads back the same.
TEST(JsonRead, AcceptsExactlyWhatAStrictParserAccepts) {
  const Shape SKIP_ALL{.kind = Kind::Record, .members = {{"keep", &strict_shape()}}};
  const char* texts[] = {
      // strings: escapes, surrogates, control characters, UTF-8
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20AC\ud83d\ude00")", R"("\u0000")", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", R"("\ud83d\ude0")", R"("\x")", R"("\u12G4")", "\"a\tb\"",
      "\"a\x01\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xFF\"", "\"\x80\"", R"("unterminated)", R"("")",
      // numbers
      "0", "-0", "01", "1.", ".5", "-", "+1", "1e", "1e+", "1E-2", "-12.5e+3",
      "123456789012345678901234", "18446744073709551615", "-9223372036854775808",
      "-9223372036854775809", "1e-400", "0x10",
      // literals and structure
      "true", "false", "null", "tru", "nul", "True", "[]", "{}", "[1,]", "[,1]", "{\"a\":1,}",
      "{\"a\" 1}", "{a:1}", "{\"a\":1 \"b\":2}", "[1 2]", "[[[[]]]]", "[[[]]", "{\"a\":{\"b\":[]}}",
      " \t\r\n[ 1 , { \"k\" : null } ]\n", "\v1", "\f1", "[1]]", "{}{}", "", "   ",
      "\xEF\xBB\xBF{}"};
  for (const char* text : texts) {
    const bool accepted = nlohmann::json::accept(text);
    auto kept = read(text, loose_shape());
    EXPECT_EQ(kept.has_value(), accepted) << text << (kept ? "" : ": " + kept.error());
    if (kept && accepted) {
      EXPECT_EQ(kept->dump(), nlohmann::json::parse(text).dump()) << text;
    }
    const std::string wrapped = std::string("{\"skipped\":") + text + "}";
    auto skipped = read(wrapped, SKIP_ALL);
    EXPECT_EQ(skipped.has_value(), nlohmann::json::accept(wrapped)) << wrapped;
  }
  // a NUL byte is not the end of the text (nlohmann-json takes it for one)
  EXPECT_FALSE(read(std::string_view("{} \0 junk", 9), loose_shape()));
  // depth costs no stack, kept or skipped
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(read(deep, loose_shape()));
  EXPECT_TRUE(read("{\"skipped\":" + deep + "}", SKIP_ALL));
  EXPECT_FALSE(read("{\"skipped\":" + deep.substr(1) + "}", SKIP_ALL));
}

// The quiet form names the failure and its place and nothing of the text, whatever that holds.
TEST(JsonRead, QuietFailuresTellKindAndPlaceOnly) {
  using veltrane::jsonread::describe_quietly;
  using veltrane::jsonread::read_detailed;
  struct Quiet {
    std::string text;
    const Shape* shape;
    std::string told;
  } cases[] = {
      {R"({"a":"tok-secret)", &NAMED, "invalid JSON at byte 16"},  // cut inside a string: the end
      {R"({"a":"tok-secret"} tok)", &NAMED, "invalid JSON at byte 20"},
      {"{\"a\":\"tok-\xff\"}", &NAMED, "invalid JSON at byte 10"},
      {R"({"x":1e999,"a":"tok-secret","a":1})", &NAMED, "duplicate key at byte 30"},
      {R"({"x":1e999,"a":[tok]})", &NAMED, "invalid JSON at byte 17"},
      {R"({"x":1e999,"a":-2e999})", &NAMED, "number out of range at byte 15"},
  };
  for (const auto& c : cases) {
    auto r = read_detailed(c.text, *c.shape);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(describe_quietly(r.error()), c.told) << c.text << ": " << r.error().text;
    EXPECT_EQ(describe_quietly(r.error()).find("tok"), std::string::npos);
    EXPECT_EQ(read(c.text, *c.shape).error(), r.error().text);  // the plain form is unchanged
  }
}
