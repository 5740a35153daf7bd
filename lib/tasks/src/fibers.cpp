#include "tasks/fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

namespace veltrane::tasks {

namespace ctx = boost::context;

namespace {

// The longest a scheduler sleeps without looking at its timers again.
constexpr auto IDLE_CAP = std::chrono::seconds(1);

// A fiber stack with a guard page below it, so an overflow faults instead of writing into a
// neighbour. Pages are committed only when touched. The failure names the cause (errno).
struct GuardedStack {
  std::size_t size;

  ctx::stack_context allocate() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t total = (size + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
      throw std::runtime_error("no memory for a fiber stack of " + std::to_string(total / 1024) +
                               " KiB (" + std::strerror(errno) + ")");
    ::mprotect(base, page, PROT_NONE);
    ctx::stack_context sc;
    sc.size = total;
    sc.sp = static_cast<char*>(base) + total;
    return sc;
  }

  void deallocate(ctx::stack_context& sc) noexcept {
    ::munmap(static_cast<char*>(sc.sp) - sc.size, sc.size);
  }
};

// A stand-in reactor for schedulers without I/O: a condition variable on the scheduler's lock.
struct DefaultWait {
  std::condition_variable cv;
  bool woken = false;
};

thread_local Scheduler* t_scheduler = nullptr;
thread_local detail::Fiber* t_fiber = nullptr;

std::atomic<ParkCheck> g_park_check{nullptr};

}  // namespace

namespace detail {
struct Fiber {
  Scheduler* owner = nullptr;
  ctx::fiber self;  // the fiber while it is suspended
  ctx::fiber back;  // the scheduler while the fiber runs
  std::function<void()> body;
  // Set by on_thread_stack while the fiber waits for its scheduler to run `on_thread`.
  const std::function<void()>* on_thread = nullptr;
  std::exception_ptr on_thread_error;
  // Guarded by the scheduler's lock.
  bool parked = false;
  bool notified = false;
  bool timed_out = false;
  bool has_timer = false;
  std::multimap<SteadyTime, Fiber*>::iterator timer;
};
}  // namespace detail

namespace {
void run_on_thread_stack(detail::Fiber* f);
}

struct Scheduler::Impl {
  Options options;
  std::mutex mu;
  std::vector<detail::Fiber*> ready;
  std::multimap<SteadyTime, detail::Fiber*> timers;
  std::vector<std::unique_ptr<detail::Fiber>> fibers;
  std::size_t live = 0;
  std::unique_ptr<Reactor> reactor;
  DefaultWait idle;

  void make_ready(detail::Fiber* f) {  // with mu held
    f->parked = false;
    if (f->has_timer) {
      timers.erase(f->timer);
      f->has_timer = false;
    }
    ready.push_back(f);
    if (reactor) {
      reactor->wake();
    } else {
      idle.woken = true;
      idle.cv.notify_one();
    }
  }
};

Scheduler::Scheduler(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

Scheduler::~Scheduler() = default;

std::optional<std::string> Scheduler::spawn(std::function<void()> body) {
  auto f = std::make_unique<detail::Fiber>();
  f->owner = this;
  f->body = std::move(body);
  detail::Fiber* raw = f.get();
  try {
    f->self = ctx::fiber(std::allocator_arg, GuardedStack{impl_->options.stack_bytes},
                         [raw](ctx::fiber&& scheduler) {
                           raw->back = std::move(scheduler);
                           raw->body();
                           raw->body = nullptr;
                           return std::move(raw->back);
                         });
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::lock_guard lock(impl_->mu);
  impl_->fibers.push_back(std::move(f));
  impl_->ready.push_back(raw);
  ++impl_->live;
  return std::nullopt;
}

void Scheduler::run() {
  Scheduler* const outer_scheduler = t_scheduler;
  detail::Fiber* const outer_fiber = t_fiber;
  std::vector<detail::Fiber*> batch;
  for (;;) {
    SteadyTime deadline;
    {
      std::unique_lock lock(impl_->mu);
      const auto now = std::chrono::steady_clock::now();
      while (!impl_->timers.empty() && impl_->timers.begin()->first <= now) {
        detail::Fiber* f = impl_->timers.begin()->second;
        impl_->timers.erase(impl_->timers.begin());
        f->has_timer = false;
        f->parked = false;
        f->timed_out = true;
        impl_->ready.push_back(f);
      }
      if (impl_->live == 0) break;
      batch.clear();
      batch.swap(impl_->ready);
      if (batch.empty()) {
        deadline = now + IDLE_CAP;
        if (!impl_->timers.empty()) deadline = std::min(deadline, impl_->timers.begin()->first);
        if (!impl_->reactor) {
          impl_->idle.cv.wait_until(lock, deadline,
                                    [&] { return impl_->idle.woken || !impl_->ready.empty(); });
          impl_->idle.woken = false;
          continue;
        }
      }
    }
    if (batch.empty()) {
      impl_->reactor->wait(deadline);
      continue;
    }
    for (detail::Fiber* f : batch) {
      t_scheduler = this;
      t_fiber = f;
      f->self = std::move(f->self).resume();
      t_scheduler = outer_scheduler;
      t_fiber = outer_fiber;
      while (f->on_thread) {  // the fiber asked for this stack; run its call here, then go back
        run_on_thread_stack(f);
        t_scheduler = this;
        t_fiber = f;
        f->self = std::move(f->self).resume();
        t_scheduler = outer_scheduler;
        t_fiber = outer_fiber;
      }
      if (!f->self) {  // finished: its stack goes now
        std::lock_guard lock(impl_->mu);
        --impl_->live;
        auto it = std::find_if(impl_->fibers.begin(), impl_->fibers.end(),
                               [f](const auto& p) { return p.get() == f; });
        if (it != impl_->fibers.end()) {
          std::swap(*it, impl_->fibers.back());
          impl_->fibers.pop_back();
        }
      }
    }
    // I/O keeps moving while fibers stay busy.
    if (impl_->reactor) impl_->reactor->wait(SteadyTime{});
  }
}

namespace {
// On the scheduler's side, with the thread-locals of the code that called run(): a scheduler
// that itself runs on a fiber hands the call on outwards, to the thread's own stack.
void run_on_thread_stack(detail::Fiber* f) {
  const std::function<void()>* fn = std::exchange(f->on_thread, nullptr);
  try {
    on_thread_stack(*fn);
  } catch (...) {
    f->on_thread_error = std::current_exception();
  }
}
}  // namespace

void on_thread_stack(const std::function<void()>& fn) {
  detail::Fiber* f = t_fiber;
  if (!f) {
    fn();
    return;
  }
  f->on_thread = &fn;
  f->back = std::move(f->back).resume();
  if (f->on_thread_error) std::rethrow_exception(std::exchange(f->on_thread_error, nullptr));
}

void set_park_check(ParkCheck holds_what_must_not_park) {
  g_park_check.store(holds_what_must_not_park);
}

Scheduler* Scheduler::current() { return t_scheduler; }

Scheduler::Handle Scheduler::self() const { return t_fiber; }

bool Scheduler::park(std::optional<SteadyTime> deadline) {
  detail::Fiber* f = t_fiber;
#ifndef NDEBUG
  if (ParkCheck check = g_park_check.load())
    assert(!check() && "a fiber parks holding what must not wait");
#endif
  {
    std::lock_guard lock(impl_->mu);
    if (f->notified) {
      f->notified = false;
      return true;
    }
    f->parked = true;
    f->timed_out = false;
    if (deadline) {
      f->timer = impl_->timers.emplace(*deadline, f);
      f->has_timer = true;
    }
  }
  f->back = std::move(f->back).resume();
  return !f->timed_out;
}

void Scheduler::wake(Handle f) {
  std::lock_guard lock(impl_->mu);
  if (f->parked) {
    f->notified = false;
    impl_->make_ready(f);
  } else {
    f->notified = true;
  }
}

Reactor* Scheduler::reactor() { return impl_->reactor.get(); }

void Scheduler::install_reactor(std::unique_ptr<Reactor> reactor) {
  std::unique_ptr<Reactor> old;
  {
    std::lock_guard lock(impl_->mu);
    old = std::exchange(impl_->reactor, std::move(reactor));
  }
}

// ---- CondVar -------------------------------------------------------------------------------

void CondVar::notify_all() {
  cv_.notify_all();
  std::lock_guard lock(fibers_mu_);
  for (auto& [s, f] : fibers_) s->wake(f);
}

void CondVar::wait_once(std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> deadline) {
  Scheduler* s = Scheduler::current();
  if (!s) {
    if (deadline)
      cv_.wait_until(lock, *deadline);
    else
      cv_.wait(lock);
    return;
  }
  auto me = std::make_pair(s, s->self());
  {
    // Registered before the caller's lock is let go, so a notify after the predicate turned
    // true cannot slip between the check and the park.
    std::lock_guard l(fibers_mu_);
    fibers_.push_back(me);
  }
  lock.unlock();
  s->park(deadline);
  {
    std::lock_guard l(fibers_mu_);
    auto it = std::find(fibers_.begin(), fibers_.end(), me);
    if (it != fibers_.end()) fibers_.erase(it);
  }
  lock.lock();
}

// ---- Mutex ---------------------------------------------------------------------------------

void Mutex::lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void Mutex::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

}  // namespace veltrane::tasks
