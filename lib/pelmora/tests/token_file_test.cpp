// The token file's exact text, what reading accepts, and the expiry test.
#include <gtest/gtest.h>

#include "pelmora/tokens.h"

namespace pm = veltrane::pelmora;
using pm::StoredTokens;

namespace {

TEST(TokenFileText, ExactLayoutWithMinimalEscapes) {
  const StoredTokens t{"a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f", "r\xc3\xa9\xf0\x9f\x98\x80", std::nullopt,
                       "2026-01-02T03:04:05.5+00:00"};
  // Only the quote, the backslash and characters below 0x20 are escaped; the slash, 0x7F and text
  // outside ASCII are written raw. A missing expiry is written as null, not left out, and no
  // newline follows the closing brace.
  EXPECT_EQ(pm::token_file_text(t).value(),
            "{\n"
            "  \"access_token\": \"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
            "  \"refresh_token\": \"r\xc3\xa9\xf0\x9f\x98\x80\",\n"
            "  \"expires_at\": null,\n"
            "  \"saved_at\": \"2026-01-02T03:04:05.5+00:00\"\n"
            "}");
  // The times are plain text to the writer: "s" is stored without a check that it is a time.
  const StoredTokens e{"a", "r", "2030-01-01T00:00:00+00:00", "s"};
  EXPECT_EQ(pm::token_file_text(e).value(),
            "{\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\",\n"
            "  \"expires_at\": \"2030-01-01T00:00:00+00:00\",\n  \"saved_at\": \"s\"\n}");
  for (const auto& record : {t, e})
    EXPECT_EQ(pm::parse_token_file(pm::token_file_text(record).value()), record);
}

TEST(TokenFileText, RefusesTextThatCouldNotBeReadBackWithoutShowingIt) {
  // The byte FF cannot occur in UTF-8. The error names the field but not its value, so the token
  // does not reach a message.
  const auto r = pm::token_file_text(StoredTokens{"secret\xff", "r", std::nullopt, "s"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "access_token is not valid UTF-8");
  // C0 80 is an overlong form of NUL; the case also shows that the optional expiry is checked.
  EXPECT_FALSE(pm::token_file_text(StoredTokens{"a", "r", "\xc0\x80", "s"}));
}

TEST(ParseTokenFile, AnySpacingAndExtraKeysButStrictTypesAndNoRepeats) {
  const StoredTokens with{"a", "r", "x", "s"};
  const StoredTokens without{"a", "r", std::nullopt, "s"};
  struct Case {
    const char* text;
    std::optional<StoredTokens> record;
  };
  // Only `expires_at` may be missing or null; the other three must be strings. Unknown keys may
  // hold any JSON value, even numbers too large for a double, but may not repeat: "v" given twice
  // spoils the file, whereas the claims reader accepts a repeated unknown key.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"x","saved_at":"s"})", with},
      {" \t\r\n{ \"saved_at\" : \"s\" , "
       "\"expires_at\":\"x\",\"refresh_token\":\"r\",\"access_token\":\"a\"}\n",
       with},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s"})", without},
      {R"({"access_token":"a","refresh_token":"r","expires_at":null,"saved_at":"s"})", without},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s","user":{"id":[1,2]},"v":2})",
       without},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s","y":1.5e400,"z":{"n":-1e999}})",
       without},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1e400,"saved_at":"s"})",
       std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"x"})",
       std::nullopt},  // no saved_at
      {R"({"access_token":null,"refresh_token":"r","saved_at":"s"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"saved_at":"s"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":["r"],"saved_at":"s"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s","saved_at":"s"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s","v":1,"v":1})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","saved_at":"s"} {})", std::nullopt},
      {R"([{"access_token":"a","refresh_token":"r","saved_at":"s"}])", std::nullopt},
      {"{\"access_token\":\"a\xff\",\"refresh_token\":\"r\",\"saved_at\":\"s\"}", std::nullopt},
      {"\xEF\xBB\xBF{\"access_token\":\"a\",\"refresh_token\":\"r\",\"saved_at\":\"s\"}",
       std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::parse_token_file(c.text), c.record) << c.text;
}

TEST(ParseTokenFile, EveryTruncationIsUnreadable) {
  const std::string whole =
      pm::token_file_text(
          StoredTokens{"h.eyJ9.s", "r", "2030-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"})
          .value();
  // The whole text must read, or the refusals below would prove nothing about truncation.
  ASSERT_TRUE(pm::parse_token_file(whole));
  // The closing brace is the last character, so each shorter prefix, from the empty one up, leaves
  // the object open.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(pm::parse_token_file(whole.substr(0, n))) << n;
}

TEST(IsCurrent, StrictlyBeforeAParsableExpiry) {
  const auto at = [](std::optional<std::string> expiry) {
    return StoredTokens{"a", "r", std::move(expiry), "s"};
  };
  // The checks step around this instant by one nanosecond: just before it the record is current,
  // at it no longer.
  const pm::Instant expiry{1893456000, 0};  // 2030-01-01T00:00:00Z
  EXPECT_TRUE(pm::is_current(at("2030-01-01T00:00:00+00:00"), {expiry.seconds - 1, 999'999'999}));
  EXPECT_FALSE(pm::is_current(at("2030-01-01T00:00:00+00:00"), expiry));
  // 01:00 at +01:00 is midnight UTC, the expiry itself, so instants are compared and not texts;
  // the next check moves it one nanosecond later.
  EXPECT_FALSE(pm::is_current(at("2030-01-01T01:00:00+01:00"), expiry));
  EXPECT_TRUE(pm::is_current(at("2030-01-01T01:00:00.000000001+01:00"), expiry));
  // With the clock at 1970 no real expiry in these cases could have passed, so the refusals come
  // from an expiry that is unreadable or absent. The year 10000 is far ahead but does not parse,
  // so it counts as not current.
  EXPECT_FALSE(pm::is_current(at("tomorrow"), {0, 0}));
  EXPECT_FALSE(pm::is_current(at("+10000-01-01T00:00:00+00:00"), {0, 0}));
  EXPECT_FALSE(pm::is_current(at(std::nullopt), {0, 0}));
}

}  // namespace
