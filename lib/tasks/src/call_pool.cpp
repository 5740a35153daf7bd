#include "tasks/call_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/no_destructor.h"
#include "tasks/fibers.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"

namespace veltrane::tasks {
namespace {

// While other calls run, a call starts only if this much address space is left beside its stack:
// the running calls still need memory to finish (their replies, their results), and a stack that
// took the last of it would make them fail.
constexpr std::size_t HEADROOM_BYTES = std::size_t{64} << 20;
// How often a call that waits for memory looks again when no call of its own thread has ended.
constexpr auto MEMORY_RETRY = std::chrono::milliseconds(20);
// How long a thread without calls lingers for the next one before it ends.
constexpr auto IDLE_LINGER = std::chrono::seconds(10);

bool address_space_left(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

struct Entry {
  CallPool::Call call;
  CallPool::Refused refused;
};

// One pool thread: a scheduler whose first fiber takes calls from the inbox and starts each as a
// fiber beside the others.
struct Worker {
  std::mutex mu;
  CondVar cv;  // the inbox fiber parks on it: for a new call, or for a call's end
  std::deque<std::shared_ptr<Entry>> inbox;  // in arrival order
  std::size_t ended = 0;                     // calls ended so far (guarded by mu)
  std::atomic<std::size_t> load{0};          // calls queued or running here
  Scheduler scheduler;
};

}  // namespace

struct CallPool::Impl {
  std::mutex mu;
  std::vector<Worker*> workers;  // each destroyed by its own thread once it has left the list
  std::atomic<std::size_t> running{0};

  void finish(Worker& w) {
    {
      std::lock_guard lock(w.mu);
      ++w.ended;
      w.cv.notify_all();
    }
    running.fetch_sub(1);
    w.load.fetch_sub(1);
  }

  void serve(Worker& w) {
    for (;;) {
      std::shared_ptr<Entry> e;
      std::size_t ended_before = 0;
      {
        std::unique_lock lock(w.mu);
        if (!w.cv.wait_for(lock, IDLE_LINGER, [&] { return !w.inbox.empty(); })) {
          lock.unlock();
          if (leave_if_idle(w)) return;
          continue;
        }
        e = w.inbox.front();  // stays first while it waits for memory, so order holds
        ended_before = w.ended;
      }
      for (;;) {
        const bool others = running.load() > 0;
        std::optional<std::string> refused;
        if (others && !address_space_left(HEADROOM_BYTES))
          refused = "no memory left beside the calls that run";
        else
          refused = w.scheduler.spawn(
              [this, &w, e] {
                e->call();
                e->call = nullptr;  // what the call held goes before it counts as ended
                e->refused = nullptr;
                finish(w);
              },
              [this, &w](std::exception_ptr) { finish(w); });
        if (!refused) {
          running.fetch_add(1);
          break;
        }
        if (!others) {
          try {
            e->refused(*refused);
          } catch (...) {
          }
          w.load.fetch_sub(1);
          break;
        }
        std::unique_lock lock(w.mu);
        w.cv.wait_for(lock, MEMORY_RETRY, [&] { return w.ended != ended_before; });
        ended_before = w.ended;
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
    start_thread([raw] {
      raw->scheduler.run();  // until it has left the list and its last call has ended
      delete raw;
    });
    workers.push_back(w.release());
    return raw;
  }

  void forget_after_fork() {
    // The child has none of the parent's pool threads. Their workers are left as the fork copied
    // them (releasing what they hold could touch their state), and the list is made anew without
    // allocating: this runs in every child, also one about to exec.
    new (&mu) std::mutex();
    new (&workers) std::vector<Worker*>();
    running.store(0);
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
    if ((!w || w->load.load() > 1) && impl_->workers.size() < max_threads()) {
      try {
        w = impl_->start_worker();
      } catch (...) {
        if (!w) throw;  // no thread at all: the caller learns why
      }
    }
    w->load.fetch_add(1);
  }
  std::lock_guard lock(w->mu);
  w->inbox.push_back(std::move(e));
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
  for (std::size_t i = 1; i < count; ++i) {
    auto cause = s->spawn(
        [&, i] {
          body(i);
          join.done();
        },
        [&, i](std::exception_ptr e) {
          errors[i] = std::move(e);
          join.done();
        });
    if (cause) {
      refused(i, *cause);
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
