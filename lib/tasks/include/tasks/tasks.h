// The task runtime: cancellation, an injectable clock and sleeper, an elastic pool for blocking
// work, and an asio io_context with worker threads for timers and short callbacks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tasks/call_pool.h"
#include "tasks/fibers.h"

namespace asio {
class io_context;
}

namespace veltrane::tasks {

using Millis = std::chrono::milliseconds;

// A shared cancel signal. Copies share one state; cancel() is sticky and wakes every waiter.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Waits up to `d`; true when the token was (or became) cancelled.
  bool wait_for(Millis d) const;
  // A token that is cancelled when this one is, and can also be cancelled on its own.
  CancelToken child() const;
  // Runs `fn` once when cancelled (at once if already cancelled). It must not block.
  void on_cancel(std::function<void()> fn) const;

  struct State;

  // An on_cancel for the length of one wait: ending it takes `fn` back, so that a token that
  // outlives many waits does not pile up their callbacks. A callback that the cancel is running
  // already may still finish after it ended.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    friend class CancelToken;
    std::weak_ptr<State> state_;
    unsigned long long id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
};

// Time as the retry loops and time stamps see it. Tests inject a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps for `d` unless cancelled first; false when cancelled.
  virtual bool sleep_for(Millis d, const CancelToken& cancel) = 0;
};

// The real monotonic clock.
Clock& real_clock();

// Virtual time: sleeping advances the clock at once and records the requested delay.
class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  bool sleep_for(Millis d, const CancelToken& cancel) override;
  void advance(Millis d);
  std::vector<Millis> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<Millis> sleeps_;
};

// Runs blocking jobs, one thread each: a job never waits for a free thread, so jobs that wait
// on other jobs cannot starve the pool. Idle threads linger briefly for reuse, then end.
//
// A pool with a thread limit instead queues what its threads cannot take at once, in arrival
// order, for jobs that never wait on each other (the page's commands): callers that come in
// thousands then cost a queue entry each, not a thread each.
class BlockingPool {
 public:
  // Starts one pool thread running `body`; throws std::system_error when it cannot (std::thread's
  // own behaviour, which the default uses). Tests pass one that fails.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  static constexpr std::size_t NO_THREAD_LIMIT = 0;

  explicit BlockingPool(std::size_t max_idle = 64, ThreadStarter start_thread = {},
                        std::size_t max_threads = NO_THREAD_LIMIT);
  ~BlockingPool();  // waits for running jobs to finish
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Throws std::system_error when no idle thread is free and a new one cannot be started; the
  // job is then dropped unrun, so the caller may run it itself or report the failure. A pool with
  // a thread limit throws only when it has no thread at all: otherwise the job waits in the queue
  // for one of the threads it has.
  void spawn(std::function<void()> job);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Jobs of one owner on a pool, counted from spawn until they have finished and released what they
// captured, so that an owner that goes away (a module at interpreter exit) can let them end first.
class JobGroup {
 public:
  JobGroup();
  void spawn(BlockingPool& pool, std::function<void()> job);
  // A call of the group on the call pool; a call the pool refuses counts as ended once `refused`
  // has run.
  void submit(CallPool& pool, std::function<void()> call, CallPool::Refused refused);
  // Waits until no job of the group is left, at most `bound`; true when none is.
  bool wait_idle(Millis bound) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs every job (the first on the calling thread, the rest on the pool) and returns when all
// have finished. Results keep the order of the jobs. A job that cannot get a pool thread runs on
// the calling thread instead: the jobs already handed out point into this frame, so it never
// unwinds before they are done.
template <class T>
std::vector<T> run_all(BlockingPool& pool, std::vector<std::function<T()>> jobs) {
  std::vector<T> results(jobs.size());
  std::mutex mu;
  CondVar cv;
  std::size_t left = jobs.size();
  auto finish = [&] {
    std::lock_guard lock(mu);
    if (--left == 0) cv.notify_all();
  };
  std::vector<std::size_t> here;
  if (!jobs.empty()) here.push_back(0);
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    try {
      pool.spawn([&, i] {
        results[i] = jobs[i]();
        finish();
      });
    } catch (const std::exception&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) {
    results[i] = jobs[i]();
    finish();
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return left == 0; });
  return results;
}

// A mutex whose waiters are served in arrival order and can give up when cancelled. Each waiter
// sleeps until it is handed the lock or its cancel fires: waiting costs nothing however long.
class FifoMutex {
 public:
  // False when `cancel` fired before the lock was ours.
  bool lock(const CancelToken& cancel);
  void unlock();
  // How many wait in the queue right now (a snapshot; lets tests order their waiters).
  std::size_t waiting();

  struct Waiter;

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> queue_;  // in arrival order; unlock hands the lock to the first
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();
  // A short callback on a worker thread.
  void post(std::function<void()> fn);
  // A short callback after `d`, on a steady_timer; dropped if `cancel` fires first.
  void post_after(Millis d, std::function<void()> fn, CancelToken cancel = {});
  BlockingPool& blocking();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime: created on first use with one worker per core, never torn down.
Runtime& runtime();
bool runtime_started();

}  // namespace veltrane::tasks
