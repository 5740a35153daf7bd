// The shared retry loop with this library's warning record before each wait.
#pragma once

#include <string>

#include "log_internal.h"
#include "retry/retry.h"

namespace ondrix {

// `display(e)` gives the failure's text for the record.
template <class Attempt, class Retryable, class Display>
auto with_logged_retry(const veltrane::retry::RetryConfig& config, veltrane::tasks::Clock& clock,
                       const veltrane::tasks::CancelToken& cancel, Attempt&& attempt,
                       Retryable&& retryable, Display&& display) {
  return veltrane::retry::with_retry(
      config, clock, cancel, std::forward<Attempt>(attempt), std::forward<Retryable>(retryable),
      [&](const veltrane::retry::Retry& r, const auto& e) {
        log::odx(log::Level::Warn, "retrying operation attempt=" + std::to_string(r.attempt) +
                                       " max=" + std::to_string(r.max_attempts) +
                                       " delay_ms=" + std::to_string(r.delay_ms) +
                                       " error=" + std::string(display(e)));
      });
}

}  // namespace ondrix
