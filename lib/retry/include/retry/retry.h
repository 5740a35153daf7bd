// One retry loop for every caller: repeat an operation while its failure is retryable, waiting
// between attempts on an injectable clock, until it succeeds, the attempts run out or the caller
// cancels. Each caller brings its own delays (a growing series or a fixed table), its own test of
// what is retryable and its own log record; nothing here writes a log or touches the network.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "tasks/tasks.h"

namespace veltrane::retry {

// base_ms × trunc(factor^n) after failed attempt n (from 0), at most max_attempts attempts.
struct RetryConfig {
  std::uint64_t base_ms = 1000;
  double factor = 2.0;
  std::uint32_t max_attempts = 5;
};

// The wait after failed attempt n: the power cut to a whole number (negative or not a number
// gives 0), the product saturating at the largest 64-bit value. No upper bound, no jitter.
std::uint64_t delay_ms(const RetryConfig& config, std::uint32_t n);

// How many attempts at most, and how long to wait after each failed one.
class Schedule {
 public:
  Schedule(const RetryConfig& config);  // NOLINT: a growing series is the common case
  // A fixed table: the wait after failed attempt n is waits_ms[n], so there are
  // waits_ms.size() + 1 attempts at most.
  static Schedule table(std::vector<std::uint64_t> waits_ms);
  static Schedule table(std::initializer_list<std::uint64_t> waits_ms) {
    return table(std::vector<std::uint64_t>(waits_ms));
  }

  std::uint32_t max_attempts() const;
  std::uint64_t delay_ms(std::uint32_t n) const;

 private:
  Schedule() = default;
  RetryConfig config_;
  std::vector<std::uint64_t> table_;
  bool is_table_ = false;
};

// What the caller's log record is made of, just before the wait.
struct Retry {
  std::uint32_t attempt = 0;  // the failed attempt, counted from 1
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 0;
};

// `attempt()` (or `attempt(number)`, the attempt counted from 1) returns std::expected<T, E> and
// starts afresh each time; `retryable(e)` decides whether a failure is tried again;
// `on_retry(retry, e)` runs before each wait (the caller's log record). The result is the first
// success or the failure that ended the loop: not retryable, the last attempt, or a cancel seen
// before or during the wait (then no further attempt starts).
template <class Attempt, class Retryable, class OnRetry>
auto with_retry(const Schedule& schedule, tasks::Clock& clock, const tasks::CancelToken& cancel,
                Attempt&& attempt, Retryable&& retryable, OnRetry&& on_retry) {
  const std::uint32_t max = schedule.max_attempts();
  for (std::uint32_t n = 0;; ++n) {
    auto result = [&] {
      if constexpr (std::is_invocable_v<Attempt&, std::uint32_t>)
        return attempt(n + 1);
      else
        return attempt();
    }();
    if (result) return result;
    if (!retryable(std::as_const(result.error())) || n + 1 >= max || cancel.cancelled())
      return result;
    const std::uint64_t d = schedule.delay_ms(n);
    on_retry(Retry{n + 1, max, d}, std::as_const(result.error()));
    constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto ms = static_cast<std::int64_t>(d > longest ? longest : d);
    if (!clock.sleep_for(tasks::Millis(ms), cancel)) return result;
  }
}

}  // namespace veltrane::retry
