#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>

namespace quennet::detail {

// Whole seconds since the epoch and the microseconds within that second (never negative).
inline std::pair<std::int64_t, std::int64_t> split_seconds(
    std::chrono::system_clock::time_point when) {
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t sec = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --sec;
  }
  return {sec, frac};
}

inline std::tm local_tm(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace quennet::detail
