// RFC 3339 texts of the token store: the written form and what the expiry test accepts.
#include "pelmora/time_text.h"

#include <gtest/gtest.h>

#include <random>

namespace pm = veltrane::pelmora;
using pm::Instant;

namespace {

TEST(FormatTimeText, ShortestExactFractionAndSignedWideYears) {
  struct Case {
    Instant t;
    std::optional<std::string> text;
  };
  // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest that lose
  // nothing: 120'000'000 gives .120 and 1'000 gives .000001. Nanos count forward from the second
  // even before 1970, so {-1, 500'000'000} is half a second before the epoch. A full 1'000'000'000
  // nanos is out of range and gives no text.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{0, 120'000'000}, "1970-01-01T00:00:00.120+00:00"},
      {{0, 1'000}, "1970-01-01T00:00:00.000001+00:00"},
      {{0, 123'456'000}, "1970-01-01T00:00:00.123456+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{1709210096, 999'999'999}, "2024-02-29T12:34:56.999999999+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
      {{253402300800, 0}, "+10000-01-01T00:00:00+00:00"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59+00:00"},
      {{INT64_MAX, 0}, std::nullopt},
      {{0, 1'000'000'000}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pm::format_time_text(c.t), c.text) << c.t.seconds << "." << c.t.nanos;
}

TEST(ParseTimeText, AcceptsRfc3339DateTimesOnly) {
  struct Case {
    const char* text;
    std::optional<Instant> t;
  };
  // The offset is taken off the local time: 14:34:56+02:00 is 12:34:56 UTC, and -23:59 adds 86340
  // seconds. Thirteen fraction digits are accepted but only nine kept. Second 60 becomes the last
  // nanosecond of second 59. Signed years are refused, although the formatter writes them.
  const Case cases[] = {
      {"2024-02-29T12:34:56+00:00", Instant{1709210096, 0}},
      {"2024-02-29t12:34:56z", Instant{1709210096, 0}},
      {"2024-02-29 12:34:56Z", Instant{1709210096, 0}},
      {"2024-02-29T14:34:56+02:00", Instant{1709210096, 0}},
      {"2024-02-29T00:00:00-23:59", Instant{1709164800 + 86340, 0}},
      {"2024-02-29T12:34:56.5Z", Instant{1709210096, 500'000'000}},
      {"2024-02-29T12:34:56.1234567891234Z", Instant{1709210096, 123'456'789}},
      {"1970-01-01T00:00:00.000000001+00:00", Instant{0, 1}},
      {"1969-12-31T23:59:60Z", Instant{-1, 999'999'999}},  // leap second
      {"0000-01-01T00:00:00Z", Instant{-62167219200, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {" 2024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01  00:00:00Z", std::nullopt},
      {"2024-01-01_00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"+10000-01-01T00:00:00+00:00", std::nullopt},
      {"-0001-12-31T23:59:59+00:00", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::parse_time_text(c.text), c.t) << c.text;
}

TEST(TimeText, WrittenTextsReadBackAsTheSameInstant) {
  std::mt19937_64 rng(7);
  // The bounds are the first second of year 0000 and the last of 9999, because texts with wider
  // years do not parse back.
  std::uniform_int_distribution<int64_t> secs(-62167219200, 253402300799);
  // One value for each written length (none, 3, 6 and 9 digits), plus the largest nanos allowed.
  const uint32_t fractions[] = {0, 7'000'000, 7'000, 7, 999'999'999};
  for (int i = 0; i < 2000; ++i) {
    const Instant t{secs(rng), fractions[i % 5]};
    const auto text = pm::format_time_text(t);
    ASSERT_TRUE(text);
    EXPECT_EQ(pm::parse_time_text(*text), t) << *text;
  }
  // The real clock adds a fraction that is not chosen by the test.
  const Instant now = pm::now_utc();
  EXPECT_EQ(pm::parse_time_text(*pm::format_time_text(now)), now);
}

}  // namespace
