// Stage timings of the boot on the monotonic clock; every recorded stage is also logged in the
// timing layout ("[cbp] {milestone} + {delta} ({total}) ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace veltrane::runtime {

// Whole milliseconds. (64 bits hold more than half a billion years of boot.)
using StageMillis = std::uint64_t;

class BootTimer {
 public:
  using Clock = std::chrono::steady_clock;

  BootTimer() : start_(Clock::now()), last_(start_) {}

  // Delta since the previous stage in whole ms; stores it under `stage` and logs the record.
  StageMillis record_stage(const std::string& stage);

  // Whole ms from the last stage to now, stored under `stage` without a record; `last` moves.
  StageMillis store_stage_unlogged(const std::string& stage);

  const std::map<std::string, StageMillis>& stages() const { return stages_; }
  StageMillis stage_or_zero(const std::string& stage) const;
  Clock::time_point start() const { return start_; }

  // Microseconds since `start`, 0 when the clock reads earlier.
  std::uint64_t elapsed_micros() const;

  // Fractional ms with exactly three decimals: 1234567 us -> "1234.567".
  static std::string format_millis(std::uint64_t micros);

 private:
  std::map<std::string, StageMillis> stages_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace veltrane::runtime
