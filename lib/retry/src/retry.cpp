/*
 * Works out each wait and the attempt limit for the retry loop, from a growing series or a fixed
 * table as is_table_ selects.
 */
#include "retry/retry.h"

#include <cmath>

namespace veltrane::retry {

std::uint64_t delay_ms(const RetryConfig& config, std::uint32_t n) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const double p = std::pow(config.factor, static_cast<double>(n));
  std::uint64_t whole;
  // Negated so that NaN, which fails every comparison, lands here too.
  if (!(p > 0.0))
    whole = 0;  // negative or not a number
  else if (p >= 18446744073709551615.0)
    whole = most;
  else
    whole = static_cast<std::uint64_t>(p);
  // Dividing first avoids the overflow: for base most / 2 and whole 4, most / 4 is smaller, so it
  // saturates.
  if (whole != 0 && config.base_ms > most / whole) return most;
  return whole * config.base_ms;
}

Schedule::Schedule(const RetryConfig& config) : config_(config) {}

Schedule Schedule::table(std::vector<std::uint64_t> waits_ms) {
  Schedule s;
  s.table_ = std::move(waits_ms);
  s.is_table_ = true;
  return s;
}

std::uint32_t Schedule::max_attempts() const {
  if (!is_table_) return config_.max_attempts;
  return static_cast<std::uint32_t>(table_.size()) + 1;
}

std::uint64_t Schedule::delay_ms(std::uint32_t n) const {
  if (!is_table_) return retry::delay_ms(config_, n);
  return n < table_.size() ? table_[n] : 0;
}

}  // namespace veltrane::retry
