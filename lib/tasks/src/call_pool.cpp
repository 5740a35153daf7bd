#include "tasks/call_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/no_destructor.h"
#include "tasks/fibers.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"

namespace veltrane::tasks {
namespace {

// What a running call may still need beside its stack to finish (its replies, its results): a
// call starts beside others only while this much is left for each of them, itself included,
// once its own stack is taken.
constexpr std::size_t RESERVE_PER_CALL = std::size_t{1} << 20;
// And what the rest of the process needs meanwhile, whatever runs (the callers' side, the calls
// that wait): past it, memory runs out where no call can be refused.
constexpr std::size_t RESERVE_BESIDE_CALLS = std::size_t{8} << 20;
// How often a call that waits for memory looks again when no call has ended meanwhile: memory
// may also come back from elsewhere in the process.
constexpr auto MEMORY_RETRY = std::chrono::milliseconds(50);
// The address space that the C library's malloc reserves for each arena it adds: a thread's first
// allocation makes one of its own while there are fewer than eight per core.
constexpr std::size_t ARENA_BYTES = std::size_t{64} << 20;
// How long a thread without calls lingers for the next one before it ends.
constexpr auto IDLE_LINGER = std::chrono::seconds(10);

bool address_space_left(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

// The address space a call's fiber takes: its stack and the guard page below it.
std::size_t call_stack_bytes() {
  return FiberOptions{}.stack_bytes + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a new thread's stack takes by default.
std::size_t default_thread_stack_bytes() {
  pthread_attr_t attr;
  std::size_t bytes = std::size_t{8} << 20;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

struct Entry {
  CallPool::Call call;
  CallPool::Refused refused;
};

// One pool thread: a scheduler whose first fiber takes calls from the inbox and starts each as a
// fiber beside the others.
struct Worker {
  std::mutex mu;
  CondVar cv;                                // the inbox fiber parks on it for a new call
  std::deque<std::shared_ptr<Entry>> inbox;  // in arrival order
  std::atomic<std::size_t> load{0};          // calls queued or running here
  Scheduler scheduler;
};

}  // namespace

struct CallPool::Impl {
  std::mutex mu;
  std::vector<Worker*> workers;  // each destroyed by its own thread once it has left the list
  std::atomic<std::size_t> running{0};
  std::atomic<bool> thread_starting{false};  // a new thread has not made its arena yet
  // Calls are weighed against the memory left, and given their stacks, one at a time: two that
  // looked at once would both count the same room.
  std::mutex admit_mu;
  // Every call's end, on whichever thread, wakes the calls that wait for memory on all threads:
  // its stack has been given back by then.
  std::mutex ended_mu;
  CondVar ended_cv;
  std::uint64_t ended = 0;  // calls ended so far (guarded by ended_mu)
  const std::size_t stack_bytes = call_stack_bytes();
  const std::size_t thread_stack_bytes = default_thread_stack_bytes();
  // Made while there is memory: a call refused for want of it is told so without allocating.
  const std::string no_memory = "no memory to start the call";

  void finish(Worker& w) noexcept {
    running.fetch_sub(1);
    w.load.fetch_sub(1);
    {
      std::lock_guard lock(ended_mu);
      ++ended;
    }
    ended_cv.notify_all();
  }

  // Starts `e` as a fiber of `w` if it fits: beside other calls only while what it takes leaves
  // RESERVE_PER_CALL for each call that then runs, and RESERVE_BESIDE_CALLS. Null when it
  // started, else why not.
  const std::string* try_start(Worker& w, const std::shared_ptr<Entry>& e, bool& alone,
                               std::optional<std::string>& cause) noexcept {
    std::lock_guard lock(admit_mu);
    const std::size_t others = running.load();
    alone = others == 0;
    if (!alone &&
        !address_space_left(stack_bytes + RESERVE_BESIDE_CALLS + RESERVE_PER_CALL * (others + 1)))
      return &no_memory;
    try {
      cause = w.scheduler.spawn(
          [e] {
            e->call();
            e->call = nullptr;  // what the call held goes with its fiber
            e->refused = nullptr;
          },
          [](std::exception_ptr) {}, [this, &w] { finish(w); });
    } catch (const std::bad_alloc&) {
      // No memory for the fiber's parts themselves: refused as for want of its stack.
      return &no_memory;
    }
    if (cause) return &*cause;
    running.fetch_add(1);
    return nullptr;
  }

  // The pool thread's first fiber: starts the inbox's calls in order. A call that does not fit
  // waits, first in line, until a call ends (on any thread) and looks again; with nothing else
  // running it is refused instead, as nothing would give memory back.
  void serve(Worker& w) {
    for (;;) {
      std::shared_ptr<Entry> e;
      {
        std::unique_lock lock(w.mu);
        if (!w.cv.wait_for(lock, IDLE_LINGER, [&] { return !w.inbox.empty(); })) {
          lock.unlock();
          if (leave_if_idle(w)) return;
          continue;
        }
        e = w.inbox.front();  // stays first while it waits for memory, so order holds
      }
      for (;;) {
        std::uint64_t ended_before = 0;
        {
          std::lock_guard lock(ended_mu);
          ended_before = ended;
        }
        bool alone = false;
        std::optional<std::string> cause;
        const std::string* refused = try_start(w, e, alone, cause);
        if (!refused) break;
        if (alone) {
          try {
            e->refused(*refused);
          } catch (...) {
          }
          e.reset();
          w.load.fetch_sub(1);
          break;
        }
        std::unique_lock lock(ended_mu);
        ended_cv.wait_for(lock, MEMORY_RETRY, [&] { return ended != ended_before; });
      }
      std::lock_guard lock(w.mu);
      w.inbox.pop_front();
    }
  }

  // A thread without calls for a while ends. A call is counted in its thread's load, under
  // `mu`, before it reaches the inbox, so none can arrive at a thread that has left the list.
  bool leave_if_idle(Worker& w) {
    std::lock_guard lock(mu);
    if (w.load.load() != 0) return false;
    std::erase(workers, &w);
    return true;
  }

  // With `mu` held. Throws std::system_error when the thread cannot start.
  Worker* start_worker() {
    workers.reserve(workers.size() + 1);  // so that keeping it cannot fail once it runs
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    if (auto refused = raw->scheduler.spawn([this, raw] { serve(*raw); }))
      throw std::system_error(std::make_error_code(std::errc::not_enough_memory), *refused);
    thread_starting.store(true);
    try {
      start_thread([this, raw] {
        // The thread's first allocation makes its arena: now, before any call weighs the room
        // left, and not in the middle of a call's start, where it would take the room that call
        // was given.
        void* volatile first = std::malloc(1);
        std::free(first);
        thread_starting.store(false);
        raw->scheduler.run();  // until it has left the list and its last call has ended
        delete raw;
      });
    } catch (...) {
      thread_starting.store(false);
      throw;
    }
    workers.push_back(w.release());
    return raw;
  }

  // With `mu` held: whether a new thread fits beside what the running calls and one more need.
  // A thread takes its stack and, at its first allocation, an arena of the C library's malloc,
  // which reserves ARENA_BYTES (and looks for twice that while it aligns it). Near the limit that
  // room goes to calls instead: the threads there are run any number of them as fibers.
  bool thread_fits() const {
    // While a new thread still sets up, what it takes is not counted yet: the next one waits.
    if (thread_starting.load()) return false;
    return address_space_left(thread_stack_bytes + 2 * ARENA_BYTES + stack_bytes +
                              RESERVE_BESIDE_CALLS + RESERVE_PER_CALL * (running.load() + 1));
  }

  void forget_after_fork() {
    // The child has none of the parent's pool threads. Their workers are left as the fork copied
    // them (releasing what they hold could touch their state), and the list and the locks are
    // made anew without allocating: this runs in every child, also one about to exec.
    new (&mu) std::mutex();
    new (&workers) std::vector<Worker*>();
    new (&admit_mu) std::mutex();
    new (&ended_mu) std::mutex();
    new (&ended_cv) CondVar();
    running.store(0);
    thread_starting.store(false);
  }
};

CallPool::CallPool() : impl_(new Impl()) {
  fork::join(fork::ForkOrder::CallPool,
             {nullptr, nullptr, [] { instance().impl_->forget_after_fork(); }});
}

CallPool& CallPool::instance() {
  // Calls still running reach it while the process exits.
  static CallPool pool;
  return pool;
}

std::size_t CallPool::max_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

void CallPool::submit(Call call, Refused refused) {
  auto e = std::make_shared<Entry>(Entry{std::move(call), std::move(refused)});
  Worker* w = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    for (Worker* c : impl_->workers)
      if (!w || c->load.load() < w->load.load()) w = c;
    // A new thread only beside threads that have more than one call each: one call may still be
    // ending when the next comes, and a thread kept busy keeps its connections for the next.
    // Near the memory limit the threads there are take the calls.
    // The probe of the address space comes last: a full pool needs none.
    if (impl_->workers.size() < max_threads() &&
        (!w || (w->load.load() > 1 && impl_->thread_fits()))) {
      try {
        w = impl_->start_worker();
      } catch (...) {
        if (!w) throw;  // no thread at all: the caller learns why
      }
    }
    w->load.fetch_add(1);
  }
  std::lock_guard lock(w->mu);
  try {
    w->inbox.push_back(std::move(e));
  } catch (...) {
    w->load.fetch_sub(1);  // nothing queued: the thread may end as before
    throw;
  }
  w->cv.notify_all();
}

void run_beside(std::size_t count, const std::function<void(std::size_t)>& body,
                std::vector<std::exception_ptr>& errors,
                const std::function<void(std::size_t, const std::string&)>& refused) {
  if (count == 0) return;
  Scheduler* s = Scheduler::current();
  struct Join {
    std::mutex mu;
    CondVar cv;
    std::size_t left = 0;
    // Notified under the lock: the waiter may return, and this go, as soon as it sees zero.
    void done() {
      std::lock_guard lock(mu);
      if (--left == 0) cv.notify_all();
    }
  } join;
  join.left = count - 1;
  // Nothing may leave this loop: the bodies started so far use this frame.
  const std::string no_memory = "out of memory";  // short enough to need no allocation
  for (std::size_t i = 1; i < count; ++i) {
    std::optional<std::string> cause;
    try {
      cause = s->spawn(
          [&, i] {
            body(i);
            join.done();
          },
          [&, i](std::exception_ptr e) {
            errors[i] = std::move(e);
            join.done();
          });
    } catch (const std::bad_alloc&) {  // no memory for the fiber's parts themselves
      cause = no_memory;
    }
    if (cause) {
      try {
        refused(i, *cause);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      join.done();
    }
  }
  try {
    body(0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  std::unique_lock lock(join.mu);
  join.cv.wait(lock, [&] { return join.left == 0; });
}

}  // namespace veltrane::tasks
