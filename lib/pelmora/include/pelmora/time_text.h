// Instants as the token store writes and reads them: RFC 3339 text in UTC with the offset
// "+00:00", over a calendar far wider than the nanosecond clock's 64-bit range.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::pelmora {

// Seconds since 1970-01-01T00:00:00Z (negative before it) and nanoseconds within the second.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 to 999999999
  auto operator<=>(const Instant&) const = default;
};

// The system clock now, at its full resolution.
Instant now_utc();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the shortest of 3, 6 or 9 fraction
// digits that is exact, none for a whole second. A year outside 0 to 9999 is written with its
// sign and at least four digits. Nothing for an instant outside the calendar's years
// (-32767 to 32767).
std::optional<std::string> format_time_text(Instant t);

// An RFC 3339 date-time: four-digit year, `T`, `t` or one space before the time, an optional
// fraction of any length (digits past the ninth ignored), `Z`, `z` or an offset from -23:59 to
// +23:59, and nothing after it. A leap second (:60) counts as the last nanosecond of :59.
std::optional<Instant> parse_time_text(std::string_view text);

}  // namespace veltrane::pelmora
