#include "tasks/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"

namespace veltrane::tasks {

// ---- CancelToken ---------------------------------------------------------------------------

struct CancelToken::State {
  std::mutex mu;
  CondVar cv;  // sleepers in fibers park on it
  std::atomic<bool> cancelled{false};
  // With the id of their subscription (0 for on_cancel, which is never taken back).
  std::vector<std::pair<unsigned long long, std::function<void()>>> callbacks;
  unsigned long long next_id = 1;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::pair<unsigned long long, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelToken::wait_for(Millis d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled.load(); });
}

void CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      state_->callbacks.emplace_back(0, std::move(fn));
      return;
    }
  }
  fn();
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      sub.state_ = state_;
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace_back(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

CancelToken::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelToken::Subscription::~Subscription() {
  auto s = state_.lock();
  if (!s || id_ == 0) return;
  std::lock_guard lock(s->mu);
  auto& cbs = s->callbacks;
  auto it = std::find_if(cbs.begin(), cbs.end(), [&](const auto& c) { return c.first == id_; });
  if (it != cbs.end()) cbs.erase(it);
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<State> weak = c.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancelToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  return c;
}

// ---- clocks --------------------------------------------------------------------------------

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Millis d, const CancelToken& cancel) override {
    // In slices, so that a very long delay cannot overflow the wait's deadline arithmetic.
    constexpr Millis SLICE = std::chrono::hours(1);
    while (d.count() > 0) {
      Millis step = std::min(d, SLICE);
      if (cancel.wait_for(step)) return false;
      d -= step;
    }
    return !cancel.cancelled();
  }
};
}  // namespace

Clock& real_clock() {
  static base::NoDestructor<RealClock> clock;
  return *clock;
}

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::sleep_for(Millis d, const CancelToken& cancel) {
  if (cancel.cancelled()) return false;
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
  return true;
}

void ManualClock::advance(Millis d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

std::vector<Millis> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

// ---- BlockingPool ---------------------------------------------------------------------------

struct BlockingPool::State {
  ThreadStarter start_thread;
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0, threads = 0, max_idle = 0;
  std::size_t max_threads = NO_THREAD_LIMIT;
  bool stopping = false;
  // Set in a forked child: the queued jobs were handed over by threads of the parent. They are
  // put aside at the child's next use of the pool, not in the fork handler, which runs in every
  // child, also one that is about to exec, and may not allocate: another thread may have held
  // the allocator's lock when the process was copied.
  bool jobs_inherited = false;
  // The pool's threads, each by a note on its own stack, with `mu` held: a forked child learns
  // from it whether its one thread runs a job of the pool, with nothing per thread to allocate.
  struct Member {
    pthread_t thread;
    Member* next;
  };
  Member* members = nullptr;

  // With `mu` held. The parent's jobs are left unrun and never destroyed: their callers wait
  // for them in the parent.
  void forget_inherited_jobs() noexcept {
    if (!jobs_inherited) return;
    try {
      (void)new std::deque<std::function<void()>>(std::move(queue));
      queue.clear();
      jobs_inherited = false;
    } catch (...) {
      // No memory for even that: they stay queued, and the child's first thread runs them.
    }
  }
};

namespace {
constexpr auto IDLE_LINGER = std::chrono::seconds(10);

// Every pool of the process, so that a fork finds them. A forked child has only the thread that
// called fork: the pool's counts of idle and running threads name threads it does not have, and
// a job handed to one of those would never run. Around the fork every pool's lock is held by the
// forking thread, so the child finds the counts consistent and the locks free; the child then
// counts only its own thread (when it runs one of the pool's jobs) and starts threads anew.
// Pools may be made and destroyed while the process exits.
struct PoolRegistry {
  std::mutex mu;  // taken before any pool's lock
  std::vector<BlockingPool::State*> pools;

  static PoolRegistry& get() {
    static PoolRegistry* r = [] {
      static base::NoDestructor<PoolRegistry> held;
      auto* made = held.get();
      fork::join(fork::ForkOrder::TaskPools,
                 {before_fork, after_fork_in_parent, after_fork_in_child});
      return made;
    }();
    return *r;
  }
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();
};

void pool_thread(std::shared_ptr<BlockingPool::State> s) {
  BlockingPool::State::Member me{pthread_self(), nullptr};
  std::unique_lock lock(s->mu);
  me.next = std::exchange(s->members, &me);
  for (;;) {
    s->forget_inherited_jobs();
    while (s->queue.empty()) {
      if (s->stopping) goto out;
      ++s->idle;
      bool woke =
          s->work_cv.wait_for(lock, IDLE_LINGER, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke) goto out;
    }
    {
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // releases what the job captured before the next wait
      lock.lock();
    }
  }
out:
  for (auto** at = &s->members; *at; at = &(*at)->next)
    if (*at == &me) {
      *at = me.next;
      break;
    }
  --s->threads;
  s->done_cv.notify_all();
}

void PoolRegistry::before_fork() {
  PoolRegistry& r = get();
  r.mu.lock();
  for (auto* s : r.pools) s->mu.lock();
}

void PoolRegistry::after_fork_in_parent() {
  PoolRegistry& r = get();
  for (auto* s : r.pools) s->mu.unlock();
  r.mu.unlock();
}

void PoolRegistry::after_fork_in_child() {
  PoolRegistry& r = get();
  const pthread_t self = pthread_self();
  for (auto* s : r.pools) {
    BlockingPool::State::Member* mine = nullptr;
    for (auto* m = s->members; m && !mine; m = m->next)
      if (pthread_equal(m->thread, self)) mine = m;
    if (mine) mine->next = nullptr;  // the others are the parent's threads
    s->members = mine;
    s->threads = mine ? 1 : 0;
    s->idle = 0;
    // Jobs still queued were handed over by threads of the parent, which wait for them there;
    // the child puts them aside at its next use of the pool. The condition variables that
    // counted the parent's waiters are made anew, never destroyed (destroying one would wait
    // for them).
    s->jobs_inherited = true;
    new (&s->work_cv) std::condition_variable();
    new (&s->done_cv) std::condition_variable();
    s->mu.unlock();
  }
  r.mu.unlock();
}
}  // namespace

BlockingPool::BlockingPool(std::size_t max_idle, ThreadStarter start_thread,
                           std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->max_idle = max_idle;
  state_->max_threads = max_threads;
  state_->start_thread = std::move(start_thread);
  if (!state_->start_thread)
    state_->start_thread = [](std::function<void()> body) {
      veltrane::tasks::start_thread(std::move(body));
    };
  PoolRegistry& r = PoolRegistry::get();
  std::lock_guard lock(r.mu);
  r.pools.push_back(state_.get());
}

BlockingPool::~BlockingPool() {
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->work_cv.notify_all();
    state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
  }
  PoolRegistry& r = PoolRegistry::get();
  std::lock_guard lock(r.mu);
  std::erase(r.pools, state_.get());
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  state_->forget_inherited_jobs();
  state_->queue.push_back(std::move(job));
  if (state_->idle >= state_->queue.size()) {
    state_->work_cv.notify_one();
    return;
  }
  const bool limited = state_->max_threads != NO_THREAD_LIMIT;
  // At the limit the job waits: every thread goes back to the queue when its job ends.
  if (limited && state_->threads >= state_->max_threads) return;
  ++state_->threads;
  try {
    state_->start_thread([s = state_] { pool_thread(s); });
  } catch (...) {
    --state_->threads;
    // A limited pool's threads take the queue in turn, so a thread it has will come to the job.
    if (limited && state_->threads > 0) return;
    // Nobody will run the job: take it back, so that it cannot run later behind the caller's
    // back after the caller has handled the failure.
    state_->queue.pop_back();
    throw;
  }
}

// ---- JobGroup ------------------------------------------------------------------------------

struct JobGroup::State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t jobs = 0;
};

JobGroup::JobGroup() : state_(std::make_shared<State>()) {}

void JobGroup::spawn(BlockingPool& pool, std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->jobs;
  }
  struct Undo {  // a job the pool refused never runs, so it never counts itself out
    State* s;
    ~Undo() {
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (--s->jobs == 0) s->idle.notify_all();
    }
  } undo{state_.get()};
  pool.spawn([s = state_, job = std::move(job)]() mutable {
    struct Done {
      State& s;
      ~Done() {
        std::lock_guard lock(s.mu);
        if (--s.jobs == 0) s.idle.notify_all();
      }
    } done{*s};
    job();
    job = nullptr;  // what the job captured is released before it counts as finished
  });
  undo.s = nullptr;
}

void JobGroup::submit(CallPool& pool, std::function<void()> call, CallPool::Refused refused) {
  struct Done {
    std::shared_ptr<State> s;
    ~Done() {
      if (!s) return;  // never counted
      std::lock_guard lock(s->mu);
      if (--s->jobs == 0) s->idle.notify_all();
    }
  };
  // The call counts as ended once the pool has let go of both (having run one), or at once when
  // it throws, having taken neither. It is counted only once what uncounts it exists.
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(state_->mu);
    ++state_->jobs;
  }
  done->s = state_;
  pool.submit([done, call = std::move(call)] { call(); },
              [done, refused = std::move(refused)](const std::string& cause) { refused(cause); });
}

bool JobGroup::wait_idle(Millis bound) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, bound, [&] { return state_->jobs == 0; });
}

// ---- FifoMutex -----------------------------------------------------------------------------

struct FifoMutex::Waiter {
  CondVar cv;
  bool granted = false;    // unlock handed the lock over (guarded by the mutex's mu_)
  bool cancelled = false;  // its cancel fired while it waited (likewise)
};

namespace {
// What a waiter's cancel callback reaches: the waiter while it waits, nothing once it left. The
// callback may run on another thread after the waiter returned, so it goes through this link.
struct WaiterLink {
  std::mutex mu;
  std::mutex* owner_mu = nullptr;  // the FifoMutex's lock while the waiter waits
  FifoMutex::Waiter* waiter = nullptr;
};
}  // namespace

bool FifoMutex::lock(const CancelToken& cancel) {
  {
    std::lock_guard lock(mu_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return true;
    }
  }
  if (cancel.cancelled()) return false;
  Waiter w;
  auto link = std::make_shared<WaiterLink>();
  link->owner_mu = &mu_;
  link->waiter = &w;
  auto wake_on_cancel = cancel.subscribe([link] {
    std::lock_guard l(link->mu);
    if (!link->waiter) return;
    std::lock_guard owner(*link->owner_mu);
    link->waiter->cancelled = true;
    link->waiter->cv.notify_all();
  });
  bool got;
  {
    std::unique_lock lock(mu_);
    if (!held_ && queue_.empty()) {  // freed meanwhile
      held_ = true;
      got = true;
    } else if (w.cancelled) {
      got = false;
    } else {
      queue_.push_back(&w);
      w.cv.wait(lock, [&] { return w.granted || w.cancelled; });
      got = w.granted;  // a hand-over that came with the cancel still counts
      if (!got) queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
    }
  }
  // Not under mu_: a running callback holds the link's lock while it waits for mu_.
  std::lock_guard l(link->mu);
  link->waiter = nullptr;
  return got;
}

std::size_t FifoMutex::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void FifoMutex::unlock() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed straight to the first waiter: nobody can slip in between, and only it wakes. Notified
  // under mu_, as the waiter may be gone as soon as it sees `granted`.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_all();
}

// ---- Runtime -------------------------------------------------------------------------------

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  BlockingPool blocking;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  const std::size_t count = std::max<std::size_t>(1, workers);
  // Room first: a started thread must never be dropped joinable by a failed push.
  impl_->workers.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i)
      impl_->workers.push_back(start_joinable_thread([this] { impl_->io.run(); }));
  } catch (...) {
    // A worker that cannot start (a process or memory limit) must not leave the ones already
    // running joinable on the way out, which would end the process.
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Runtime::post_after(Millis d, std::function<void()> fn, CancelToken cancel) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, d);
  cancel.on_cancel([weak = std::weak_ptr<asio::steady_timer>(timer), this] {
    asio::post(impl_->io, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

BlockingPool& Runtime::blocking() { return impl_->blocking; }

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}

Runtime& runtime() {
  static Runtime* rt = [] {
    // Workers may still run while static destructors run at exit.
    static base::NoDestructor<Runtime> made(std::max(1u, std::thread::hardware_concurrency()));
    auto* r = made.get();
    g_runtime.store(r);
    return r;
  }();
  return *rt;
}

bool runtime_started() { return g_runtime.load() != nullptr; }

}  // namespace veltrane::tasks
