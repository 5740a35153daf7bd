// Many jobs interleaved on one thread: each job runs on a small stack of its own (a fiber) and
// gives the thread to the next one whenever it waits, so a batch of a thousand requests costs a
// thousand small stacks, not a thousand threads.
//
// Waiting inside a fiber must go through the waits below (CondVar, Mutex, CancelToken, the clocks,
// lib/http's sends), which park the fiber instead of blocking the thread; a plain
// std::condition_variable or a std::mutex held across a wait would stall every fiber of the
// thread. Outside a fiber the same waits block the calling thread as usual.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tasks/call_pool.h"

namespace veltrane::tasks {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a scheduler waits on when no fiber can run. The default waits for wake-ups and deadlines
// only; an I/O layer installs one that also waits on its sockets (lib/http: a libcurl multi).
class Reactor {
 public:
  virtual ~Reactor() = default;
  // On the scheduler's thread: returns at `deadline`, after wake(), or once the reactor's own
  // events arrived and were handled (which may wake fibers). A deadline in the past only polls.
  virtual void wait(SteadyTime deadline) = 0;
  // From any thread, with the scheduler's lock held: a wait() running now returns soon.
  virtual void wake() = 0;
};

namespace detail {
struct Fiber;
}

struct FiberOptions {
  // Room for prompt compilation and record decoding; code whose depth nobody bounds (a Python
  // call) goes to the thread's own stack through on_thread_stack. Only touched pages are
  // committed, so a thousand fibers cost address space, not memory.
  std::size_t stack_bytes = 1024 * 1024;
};

// Runs `fn` on a plain thread's stack and returns when it has finished; an exception of `fn`
// reaches the caller. Meant for calls whose stack depth only their own limits bound (Python code,
// with its recursion limit): they get the room a plain thread gives. Outside a fiber `fn` simply
// runs. From a fiber that shares its scheduler, `fn` runs on a thread of its own (one of at most
// MAX_THREAD_STACK_CALLS) while the fiber waits and the scheduler's other fibers go on; waits
// inside `fn` block that thread. When every such thread is busy, the fibers that wait for one take
// turns by how much thread time each has had: a free thread goes to the one that had least, so a
// caller whose calls are quick gets the next thread that frees beside callers whose calls are
// slow, and a thread that runs one caller's calls passes to a waiting caller after each call. A
// call the caller knows to be `brief` (it only starts work elsewhere, or drops a reference), one
// from a fiber alone on its scheduler, and one for which no such thread exists or can start is
// handed to the scheduler instead, which runs it between fibers on the stack run() was called on:
// then no fiber of the thread runs meanwhile.
void on_thread_stack(const std::function<void()>& fn, bool brief = false);

// Within a DeferralScope of the calling fiber: queues `job` to run as on_thread_stack would run
// it, after the fiber's earlier calls, and returns without waiting for it; the scope's end waits
// until every job queued in it has run. Jobs that wait together for a free thread are handed over
// together (one wake-up for the thread, one for the fiber). Elsewhere (outside a scope or a fiber)
// it runs `job` as on_thread_stack does before it returns. `job` must not throw; it owns what it
// uses. Throws std::bad_alloc when there is no memory to queue it (nothing is run then).
void defer_on_thread_stack(std::function<void()> job);

// Marks a stretch of a fiber's work whose deferred jobs (above) may run while it goes on; the end
// of the stretch (settle(), or the destructor) waits for them. Outside a fiber it does nothing.
// The destructor does not wait while an exception unwinds the fiber; the fiber's end does.
class DeferralScope {
 public:
  DeferralScope();
  ~DeferralScope();
  DeferralScope(const DeferralScope&) = delete;
  DeferralScope& operator=(const DeferralScope&) = delete;
  // Waits until every job deferred so far by the calling fiber has run.
  void settle();

 private:
  detail::Fiber* fiber_;
};

// How many threads run on_thread_stack calls at most, process-wide.
inline constexpr std::size_t MAX_THREAD_STACK_CALLS = 64;

// Debug builds check at every park that the thread holds nothing that must not wait across a
// park. A layer that owns such a thing installs the test (lib/pyhelp: the Python thread state,
// whose holder would keep every other thread out of Python while the fiber waits). Null: none.
using ParkCheck = bool (*)();
void set_park_check(ParkCheck holds_what_must_not_park);

// Runs fibers on the thread that calls run(), one at a time, switching at their waits.
class Scheduler {
 public:
  using Options = FiberOptions;
  using Handle = detail::Fiber*;

  explicit Scheduler(Options options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a fiber that runs `body` once run() starts; its stack is made now. On failure nothing is
  // added and the result names the cause. What `body` throws ends that fiber alone and goes to
  // `failed`, called on the scheduler's stack once the fiber is gone; without `failed`, run()
  // throws the first such exception after every fiber has finished. `ended` runs there too, after
  // `failed`, once the fiber's stack has been given back (whoever waits for that memory may look
  // for it then); it must not throw.
  std::optional<std::string> spawn(std::function<void()> body,
                                   std::function<void(std::exception_ptr)> failed = {},
                                   std::function<void()> ended = {});
  // Runs until every fiber has finished. Throws std::bad_alloc, running no fiber, when the
  // thread has no place to note its current fiber (threads started by thread_start.h make it as
  // they start).
  void run();

  // The scheduler of the calling fiber; null on a plain thread (also while run() itself runs).
  static Scheduler* current();
  // The calling fiber (only from a fiber of this scheduler).
  Handle self() const;
  // Parks the calling fiber until wake() or `deadline`; false when the deadline ended the wait.
  // A wake() that came while the fiber was running makes the next park return at once.
  bool park(std::optional<SteadyTime> deadline = std::nullopt);
  // Makes a parked fiber runnable; from any thread. It never allocates, so libcurl's callbacks
  // may call it with memory gone; parking does not allocate either.
  void wake(Handle fiber);

  // The installed reactor, or null for the default one (from a fiber of this scheduler).
  Reactor* reactor();
  void install_reactor(std::unique_ptr<Reactor> reactor);

  struct Impl;

 private:
  friend void on_thread_stack(const std::function<void()>& fn, bool brief);
  friend void defer_on_thread_stack(std::function<void()> job);
  std::unique_ptr<Impl> impl_;
};

// A condition variable that parks a waiting fiber instead of blocking its thread; plain threads
// wait on it as on std::condition_variable. Wake-ups may be spurious: wait on a predicate.
class CondVar {
 public:
  void notify_all();
  void notify_one() { notify_all(); }

  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) wait_once(lock, std::nullopt);
  }
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, SteadyTime deadline, Pred pred) {
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return pred();
      wait_once(lock, deadline);
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d,
                Pred pred) {
    return wait_until(lock, deadline_after(d), pred);
  }
  // One wait of at most `d`, without a predicate.
  template <class Rep, class Period>
  void wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d) {
    wait_once(lock, deadline_after(d));
  }

 private:
  template <class Rep, class Period>
  static SteadyTime deadline_after(std::chrono::duration<Rep, Period> d) {
    // Far-off deadlines are cut to a day: waits loop on their predicate anyway.
    constexpr auto DAY = std::chrono::hours(24);
    auto step = d > DAY ? std::chrono::steady_clock::duration(DAY)
                        : std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return std::chrono::steady_clock::now() + step;
  }
  void wait_once(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> deadline);

  // A parked fiber, linked from its own stack for the time of its wait.
  struct Waiter {
    Scheduler* scheduler;
    Scheduler::Handle fiber;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  std::condition_variable cv_;
  std::mutex fibers_mu_;
  Waiter* waiters_ = nullptr;
};

// A mutex that may be held across a wait (a network call) by a fiber: other fibers of the same
// thread that want it park instead of deadlocking the thread.
class Mutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  CondVar cv_;
  bool held_ = false;
};

// The text of a caught exception, for a job that failed with it.
std::string exception_text(const std::exception_ptr& e);

// Runs every job as a fiber of one scheduler on the calling thread (from a fiber: of the calling
// fiber's scheduler, see run_beside) and returns when all have finished; results keep the order
// of the jobs. A job whose fiber cannot be set up (no memory for
// its stack) or that throws gets `failed(cause)` in its place; the others run on.
template <class T>
std::vector<T> run_interleaved(std::vector<std::function<T()>> jobs,
                               const std::function<T(const std::string& cause)>& failed,
                               FiberOptions options = {}) {
  std::vector<std::optional<T>> slots(jobs.size());
  std::vector<std::exception_ptr> errors(jobs.size());
  if (Scheduler::current()) {
    // Already on a fiber (a call of a CallPool): the jobs join its scheduler, whose other fibers
    // go on meanwhile; a scheduler of their own would hold them all back at its every wait.
    run_beside(
        jobs.size(),
        [&](std::size_t i) {
          slots[i] = jobs[i]();
          jobs[i] = nullptr;
        },
        errors,
        [&](std::size_t i, const std::string& cause) {
          errors[i] = std::make_exception_ptr(std::runtime_error(cause));
        });
  } else {
    Scheduler scheduler(options);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto refused = scheduler.spawn(
          [&, i] {
            slots[i] = jobs[i]();
            jobs[i] = nullptr;  // what the job captured goes with it, not with the batch
          },
          [&errors, i](std::exception_ptr e) { errors[i] = std::move(e); });
      if (refused) slots[i] = failed(*refused);
    }
    scheduler.run();
  }
  // Failures are described here, off the fibers' stacks, where describing may itself throw.
  std::vector<T> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    out.push_back(slots[i] ? std::move(*slots[i]) : failed(exception_text(errors[i])));
  return out;
}

}  // namespace veltrane::tasks
