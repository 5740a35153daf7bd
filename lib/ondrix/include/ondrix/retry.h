// Repeating an operation while its failure is retryable, with exponentially growing delays.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "ondrix/log.h"
#include "tasks/tasks.h"

namespace ondrix::retry {

struct RetryConfig {
  std::uint64_t base_ms = 1000;
  double factor = 2.0;
  std::uint32_t max_attempts = 5;
};

inline constexpr RetryConfig DRIVER_RETRY{1000, 2.0, 5};
inline constexpr RetryConfig PRODUCT_API_RETRY{500, 2.0, 20};

// The delay after failed attempt n (from 0): trunc(factor^n) * base_ms, saturating.
inline std::uint64_t delay_ms(const RetryConfig& c, std::uint32_t n) {
  double p = std::pow(c.factor, static_cast<double>(n));
  std::uint64_t whole;
  if (!(p > 0.0))
    whole = 0;  // negative or not a number
  else if (p >= 18446744073709551615.0)
    whole = std::numeric_limits<std::uint64_t>::max();
  else
    whole = static_cast<std::uint64_t>(p);
  if (whole != 0 && c.base_ms > std::numeric_limits<std::uint64_t>::max() / whole)
    return std::numeric_limits<std::uint64_t>::max();
  return whole * c.base_ms;
}

// `attempt()` gives std::expected<T, E>; `retryable(e)` decides; `display(e)` is the log text.
// A cancelled sleep ends the loop with the last error.
template <class Attempt, class Retryable, class Display>
auto with_retry(const RetryConfig& config, veltrane::tasks::Clock& clock,
                const veltrane::tasks::CancelToken& cancel, Attempt&& attempt,
                Retryable&& retryable, Display&& display) -> decltype(attempt()) {
  for (std::uint32_t n = 0;; ++n) {
    auto result = attempt();
    if (result) return result;
    if (!retryable(result.error()) || n + 1 >= config.max_attempts || cancel.cancelled())
      return result;
    std::uint64_t d = delay_ms(config, n);
    log::write(log::Level::Warn, "retrying operation attempt=" + std::to_string(n + 1) +
                                     " max=" + std::to_string(config.max_attempts) +
                                     " delay_ms=" + std::to_string(d) +
                                     " error=" + std::string(display(result.error())));
    auto ms = d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(d);
    if (!clock.sleep_for(veltrane::tasks::Millis(ms), cancel)) return result;
  }
}

}  // namespace ondrix::retry
