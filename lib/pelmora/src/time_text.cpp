/*
 * Converts between instants, held as seconds since 1970 plus nanoseconds, and RFC 3339 style text.
 * Formatting writes UTC with +00:00; parsing accepts other offsets and brings them to UTC. Both
 * give nothing for input they cannot represent or read.
 */
#include "pelmora/time_text.h"

#include <chrono>
#include <cstdio>

namespace veltrane::pelmora {

namespace {

using namespace std::chrono;

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr uint32_t NANOS_PER_SECOND = 1'000'000'000;

// The calendar's range: that of std::chrono::year.
constexpr int64_t MIN_DAY = sys_days{year::min() / January / 1}.time_since_epoch().count();
// Days are checked against these bounds before a date is built, since a year beyond them does not
// fit the type.
constexpr int64_t MAX_DAY = sys_days{year::max() / December / 31}.time_since_epoch().count();

// Rounds down where plain division rounds towards zero: -1 over 86400 gives -1, so the second
// before 1970 falls on day -1, at second 86399 of it.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// `n` decimal digits at `p`, or -1.
int digits(std::string_view s, size_t p, size_t n) {
  // Also the length check for the callers, which look at separators only after the digits behind
  // them were found.
  if (p + n > s.size()) return -1;
  int v = 0;
  for (size_t i = p; i < p + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

Instant now_utc() {
  const int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t s = floor_div(ns, NANOS_PER_SECOND);
  // Rounding down keeps this from 0 to 999999999 even for times before 1970.
  return {s, static_cast<uint32_t>(ns - s * NANOS_PER_SECOND)};
}

std::optional<std::string> format_time_text(Instant t) {
  const int64_t day = floor_div(t.seconds, SECONDS_PER_DAY);
  if (day < MIN_DAY || day > MAX_DAY || t.nanos >= NANOS_PER_SECOND) return std::nullopt;
  const int64_t in_day = t.seconds - day * SECONDS_PER_DAY;
  const year_month_day date{sys_days{days{day}}};
  const int y = static_cast<int>(date.year());
  char year_text[16];
  if (y >= 0 && y <= 9999) {
    std::snprintf(year_text, sizeof year_text, "%04d", y);
  } else {
    // Years outside four digits carry a sign: 10000 gives "+10000" and -1 gives "-0001".
    std::snprintf(year_text, sizeof year_text, "%c%04d", y < 0 ? '-' : '+', y < 0 ? -y : y);
  }
  char fraction[16] = "";
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1000 gives
  // ".000001", and zero gives no fraction.
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos != 0) std::snprintf(fraction, sizeof fraction, ".%03u", t.nanos / 1'000'000);
  } else if (t.nanos % 1000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06u", t.nanos / 1000);
  } else {
    std::snprintf(fraction, sizeof fraction, ".%09u", t.nanos);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02d:%02d:%02d%s+00:00", year_text,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60), fraction);
  return std::string(text);
}

std::optional<Instant> parse_time_text(std::string_view s) {
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  if (y < 0 || mo < 0 || d < 0 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (h < 0 || mi < 0 || sec < 0 || s[13] != ':' || s[16] != ':') return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February; second 60 is let through for leap seconds.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  size_t p = 19;
  uint32_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    const size_t start = p;
    uint32_t scale = NANOS_PER_SECOND;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
      // ".5" adds 5 * 100000000. Digits after the ninth are read but dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<uint32_t>(s[p] - '0') * scale;
      }
    }
    if (p == start) return std::nullopt;
  }
  if (p >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int oh = digits(s, p + 1, 2), om = digits(s, p + 4, 2);
    if (oh < 0 || om < 0 || s[p + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    // Subtracted at the end: 12:00+02:00 has offset 7200 and becomes 10:00 UTC.
    offset = (s[p] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  int whole = sec;
  if (sec == 60) {
    // A leap second becomes the last nanosecond of second 59, so it stays before the next minute.
    whole = 59;
    nanos = NANOS_PER_SECOND - 1;
  }
  const int64_t day_number = sys_days{date}.time_since_epoch().count();
  return Instant{day_number * SECONDS_PER_DAY + h * 3600 + mi * 60 + whole - offset, nanos};
}

}  // namespace veltrane::pelmora
