// Virtual time for the tests of timers (a worker's flush interval, say). ManualClock ends every
// sleep at once, which suits a retry loop that only counts its delays; a timer on it would fire
// as soon as it is set. On this clock a sleep lasts until the test moves the clock past its end,
// or until its token is cancelled, and the test can see that a sleep is under way: it moves the
// clock once the timer it means is set, so no real time is ever waited out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "tasks/eventually.h"
#include "tasks/tasks.h"

namespace veltrane::testing {

class SteppedClock final : public tasks::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleep_for(tasks::Millis d, const tasks::CancelToken& cancel) override {
    // Subscribed before the lock is taken: a token cancelled already runs this at once.
    const tasks::CancelToken::Subscription woken = cancel.subscribe([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto end = now_ + d;
    const std::size_t number = ++begun_;
    under_way_.insert(number);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= end || cancel.cancelled(); });
    under_way_.erase(number);
    return !cancel.cancelled();
  }

  // Moves the clock on; the sleeps that end by then return.
  void advance(tasks::Millis d) {
    std::lock_guard lock(mu_);
    now_ += d;
    changed_.notify_all();
  }

  // How many sleeps have begun; the n-th is sleep number n.
  std::size_t sleeps() const {
    std::lock_guard lock(mu_);
    return begun_;
  }

  // Waits, in real time up to `bound`, until a sleep numbered above `after` is under way. For one
  // sleeping thread, `wait_asleep()` right after it was seen awake means: it is asleep again.
  bool wait_asleep(std::size_t after = 0, std::chrono::milliseconds bound = WAIT_BOUND) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound,
                             [&] { return !under_way_.empty() && *under_way_.rbegin() > after; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  std::size_t begun_ = 0;
  std::set<std::size_t> under_way_;
};

}  // namespace veltrane::testing
