#include "tasks/fibers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/no_destructor.h"
#include "base/thread_slot.h"
#include "tasks/fork.h"
#include "tasks/thread_start.h"
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRANE_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTRANE_ASAN_FIBERS 1
#endif
#ifdef VELTRANE_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace veltrane::tasks {

namespace ctx = boost::context;

namespace {

// The longest a scheduler sleeps without looking at its timers again.
constexpr auto IDLE_CAP = std::chrono::seconds(1);
// What a fiber that found no memory is refused with: short enough for a string to hold without
// allocating, since there is no memory to allocate with.
constexpr const char* NO_MEMORY = "out of memory";

// A fiber stack with a guard page below it, so an overflow faults instead of writing into a
// neighbour. Pages are committed only when touched. The failure names the cause (errno).
struct GuardedStack {
  std::size_t size;
  // Where the usable stack lies (above the guard page), for the sanitizer's switch notes.
  const void** bottom;
  std::size_t* usable;

  ctx::stack_context allocate() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t total = (size + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
      throw std::runtime_error("no memory for a fiber stack of " + std::to_string(total / 1024) +
                               " KiB (" + std::strerror(errno) + ")");
    ::mprotect(base, page, PROT_NONE);
    *bottom = static_cast<char*>(base) + page;
    *usable = total - page;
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

// The fiber the calling thread runs, if any; its scheduler is the fiber's owner. Held under a key
// (see base/thread_slot.h): run() makes its place before the first switch, so the stores of the
// switches never fail.
base::ThreadValue<detail::Fiber*> g_fiber;
detail::Fiber* current_fiber() noexcept { return g_fiber.get(); }
void reserve_fiber_place() { (void)g_fiber.reserve(); }
[[maybe_unused]] const bool fiber_place_prepared = (add_thread_prepare(&reserve_fiber_place), true);

std::atomic<ParkCheck> g_park_check{nullptr};

}  // namespace

namespace detail {

// Every switch between stacks is announced to AddressSanitizer when the build has it: else it
// takes a fiber's frames for frames of the thread's own stack, and what it does for that stack
// (clearing the poison of frames an exception or a longjmp leaves, on the stack it knows) goes
// to the wrong memory. A switch begins on the stack that is left (`start`) and ends on the stack
// that is entered (`finish`), which learns there where the stack it came from lies.
struct StackSwitch {
  const void* bottom = nullptr;  // the stack that is switched to
  std::size_t size = 0;
  void* fake_stack = nullptr;  // what the sanitizer keeps of the stack that is left

  // Just before the switch; `leaving_for_good`: the stack that is left is never entered again.
  void start([[maybe_unused]] bool leaving_for_good = false) {
#ifdef VELTRANE_ASAN_FIBERS
    __sanitizer_start_switch_fiber(leaving_for_good ? nullptr : &fake_stack, bottom, size);
#endif
  }
  // Just after it, on the stack entered. `came_from`, when given, learns the stack left.
  void finish([[maybe_unused]] StackSwitch* came_from = nullptr) {
#ifdef VELTRANE_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake_stack, came_from ? &came_from->bottom : nullptr,
                                    came_from ? &came_from->size : nullptr);
#endif
  }
};

// One call for a thread's stack, queued in its fiber's lane. A call whose fiber waits for it is
// borrowed from the fiber's frame; a deferred one is owned (made on the heap).
struct ThreadJob {
  std::function<void()> owned;
  const std::function<void()>* borrowed = nullptr;
  std::exception_ptr error;  // what a borrowed call threw, for its caller
  ThreadJob* next = nullptr;
};

struct CallWorker;  // a call thread while it is idle

// A fiber's calls for a thread's stack, in order; guarded by the call threads' lock. A lane that
// has calls is either waiting for a thread (in the ready queue, keyed by its tag) or being run by
// one. Tags count thread time: a lane's tag on joining the queue is where its last turn ended, or
// the tag of the last lane that got a thread if that is later, so a lane that had little time
// goes first and one that comes back after a pause does not claim what it did not use.
struct Lane {
  // Tag; whether the lane has yet to have a turn; where its own time ends; arrival.
  using Key = std::tuple<std::int64_t, bool, std::int64_t, std::uint64_t>;
  using Queue = std::multimap<Key, Fiber*>;
  ThreadJob* head = nullptr;
  ThreadJob* tail = nullptr;
  bool ready = false;     // waiting in the queue
  bool running = false;   // a thread runs its calls
  bool settling = false;  // its fiber parks until it is empty
  std::int64_t tag = 0;
  std::int64_t finish = 0;
  bool had_turn = false;  // a thread has run some of its calls
  // The thread that ran its last turn: only compared, as it may have ended since.
  const CallWorker* last_worker = nullptr;
  CallWorker* woke = nullptr;  // the thread woken for it while it waits, on its way
  // Made with the fiber, so that queueing the lane never allocates.
  Queue::node_type node;
  Queue::iterator pos;
};

struct Fiber {
  Scheduler* owner = nullptr;
  ctx::fiber self;       // the fiber while it is suspended
  ctx::fiber back;       // the scheduler while the fiber runs
  StackSwitch into;      // to the fiber's stack, from the scheduler's
  StackSwitch out;       // back to the stack that resumed it (learnt on each entry)
  bool entered = false;  // its body has begun: it is suspended inside it, or has ended
  std::function<void()> body;
  // Set by on_thread_stack while the fiber waits for its scheduler to run `on_thread`.
  const std::function<void()>* on_thread = nullptr;
  std::exception_ptr on_thread_error;
  std::function<void(std::exception_ptr)> failed;
  std::function<void()> ended;
  std::exception_ptr error;  // what escaped the body
  // Guarded by the scheduler's lock. Only a parked fiber is made ready, and making it ready
  // unparks it, so a fiber is in the ready list at most once and the link needs no allocation.
  bool parked = false;
  bool notified = false;
  bool timed_out = false;
  Fiber* next_ready = nullptr;
  // The fiber's timer node, made with the fiber: parking with a deadline moves it into the
  // timers and back, so parking never allocates either.
  using Timers = std::multimap<SteadyTime, Fiber*>;
  Timers::node_type timer_node;
  Timers::iterator timer;
  bool has_timer() const { return timer_node.empty(); }
  Lane lane;
  int deferral_scopes = 0;  // DeferralScopes open on the fiber
  bool deferred = false;    // it deferred calls since it last settled
};
}  // namespace detail

namespace {
void run_on_thread_stack(detail::Fiber* f);
// Blocks the calling thread (not a fiber) until no thread runs or will run a call of `f`'s.
void wait_until_lane_idle(detail::Fiber* f);

// Runs `f` until it parks, ends or asks for this stack.
void resume(detail::Fiber* f) {
  f->into.start();
  f->self = std::move(f->self).resume();
  f->into.finish();
}

// On the fiber: back to the stack that resumed it, until it is resumed again. The switch is also
// ended on the way out of a fiber destroyed while suspended, whose unwinding runs from here.
void suspend(detail::Fiber* f) {
  struct Entered {
    detail::Fiber* f;
    ~Entered() { f->out.finish(&f->out); }
  } entered{f};
  f->out.start();
  f->back = std::move(f->back).resume();
}
}  // namespace

struct Scheduler::Impl {
  Options options;
  std::mutex mu;
  detail::Fiber* ready_head = nullptr;
  detail::Fiber* ready_tail = nullptr;
  detail::Fiber::Timers timers;
  std::vector<std::unique_ptr<detail::Fiber>> fibers;
  std::size_t live = 0;
  std::unique_ptr<Reactor> reactor;
  DefaultWait idle;

  void push_ready(detail::Fiber* f) {  // with mu held
    f->next_ready = nullptr;
    if (ready_tail)
      ready_tail->next_ready = f;
    else
      ready_head = f;
    ready_tail = f;
  }

  detail::Fiber* take_ready() {  // with mu held
    detail::Fiber* head = std::exchange(ready_head, nullptr);
    ready_tail = nullptr;
    return head;
  }

  void drop_timer(detail::Fiber* f) {  // with mu held
    if (f->has_timer()) f->timer_node = timers.extract(f->timer);
  }

  void make_ready(detail::Fiber* f) {  // with mu held
    f->parked = false;
    drop_timer(f);
    push_ready(f);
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

// Fibers still suspended here (run() was left by an exception) unwind first, while the reactor
// that their transfers joined still exists. Destroying one that is suspended inside its body
// switches to its stack to unwind it, a switch like any other; one that never began unwinds
// inside the fiber library's own entry, which our notes never saw entered.
Scheduler::~Scheduler() {
  for (auto& f : impl_->fibers) {
    if (!f->entered) continue;
    f->into.start();
    f->self = ctx::fiber();
    f->into.finish();
    if (f->deferred) wait_until_lane_idle(f.get());
  }
  impl_->fibers.clear();
}

std::optional<std::string> Scheduler::spawn(std::function<void()> body,
                                            std::function<void(std::exception_ptr)> failed,
                                            std::function<void()> ended) {
  std::unique_ptr<detail::Fiber> f;
  detail::Fiber* raw = nullptr;
  try {
    f = std::make_unique<detail::Fiber>();
    f->owner = this;
    f->body = std::move(body);
    f->failed = std::move(failed);
    f->ended = std::move(ended);
    detail::Fiber::Timers node_maker;
    f->timer_node = node_maker.extract(node_maker.emplace(SteadyTime{}, f.get()));
    detail::Lane::Queue lane_maker;
    f->lane.node = lane_maker.extract(lane_maker.emplace(detail::Lane::Key{}, f.get()));
    raw = f.get();
    GuardedStack stack{impl_->options.stack_bytes, &raw->into.bottom, &raw->into.size};
    f->self = ctx::fiber(std::allocator_arg, stack, [raw](ctx::fiber&& scheduler) {
      raw->out.finish(&raw->out);
      raw->entered = true;
      raw->back = std::move(scheduler);
      // Nothing may leave the entry but the unwinding of a fiber that is destroyed while
      // suspended; anything else goes to the awaiter.
      try {
        raw->body();
      } catch (const ctx::detail::forced_unwind&) {
        raw->out.start(true);
        throw;
      } catch (...) {
        raw->error = std::current_exception();
      }
      raw->body = nullptr;
      raw->out.start(true);  // the stack is freed once the switch is made
      return std::move(raw->back);
    });
    std::lock_guard lock(impl_->mu);
    impl_->fibers.push_back(std::move(f));
  } catch (const std::bad_alloc&) {
    return std::string(NO_MEMORY);
  } catch (const std::exception& e) {
    try {
      return std::string(e.what());
    } catch (const std::bad_alloc&) {
      return std::string(NO_MEMORY);
    }
  }
  std::lock_guard lock(impl_->mu);
  impl_->push_ready(raw);
  ++impl_->live;
  return std::nullopt;
}

void Scheduler::run() {
  // A thread that has no place for its current fiber runs none of them.
  if (!g_fiber.reserve()) throw std::bad_alloc();
  detail::Fiber* const outer_fiber = g_fiber.get();
  std::exception_ptr unclaimed;  // the first failure of a fiber that nobody awaits
  detail::Fiber* batch = nullptr;
  for (;;) {
    SteadyTime deadline;
    {
      std::unique_lock lock(impl_->mu);
      const auto now = std::chrono::steady_clock::now();
      while (!impl_->timers.empty() && impl_->timers.begin()->first <= now) {
        detail::Fiber* f = impl_->timers.begin()->second;
        impl_->drop_timer(f);
        f->parked = false;
        f->timed_out = true;
        impl_->push_ready(f);
      }
      if (impl_->live == 0) break;
      batch = impl_->take_ready();
      if (!batch) {
        deadline = now + IDLE_CAP;
        if (!impl_->timers.empty()) deadline = std::min(deadline, impl_->timers.begin()->first);
        if (!impl_->reactor) {
          impl_->idle.cv.wait_until(lock, deadline,
                                    [&] { return impl_->idle.woken || impl_->ready_head; });
          impl_->idle.woken = false;
          continue;
        }
      }
    }
    if (!batch) {
      impl_->reactor->wait(deadline);
      continue;
    }
    while (batch) {
      detail::Fiber* f = batch;
      // Read before the fiber runs: once it parks, another thread may link it anew.
      batch = f->next_ready;
      (void)g_fiber.set(f);
      resume(f);
      (void)g_fiber.set(outer_fiber);
      while (f->on_thread) {  // the fiber asked for this stack; run its call here, then go back
        run_on_thread_stack(f);
        (void)g_fiber.set(f);
        resume(f);
        (void)g_fiber.set(outer_fiber);
      }
      if (!f->self) {  // finished: its stack goes now
        // Calls it deferred and did not wait for (an exception ended it) still use its lane.
        if (f->deferred) wait_until_lane_idle(f);
        std::unique_ptr<detail::Fiber> done;
        {
          std::lock_guard lock(impl_->mu);
          --impl_->live;
          auto it = std::find_if(impl_->fibers.begin(), impl_->fibers.end(),
                                 [f](const auto& p) { return p.get() == f; });
          if (it != impl_->fibers.end()) {
            std::swap(*it, impl_->fibers.back());
            done = std::move(impl_->fibers.back());
            impl_->fibers.pop_back();
          }
        }
        if (done && done->error) {
          if (done->failed)
            done->failed(std::move(done->error));
          else if (!unclaimed)
            unclaimed = std::move(done->error);
        }
        if (done && done->ended) done->ended();
      }
    }
    // I/O keeps moving while fibers stay busy.
    if (impl_->reactor) impl_->reactor->wait(SteadyTime{});
  }
  if (unclaimed) std::rethrow_exception(unclaimed);
}

namespace {
// On the scheduler's side, with the thread-locals of the code that called run(): a scheduler
// that itself runs on a fiber hands the call on outwards, to the thread's own stack.
void run_on_thread_stack(detail::Fiber* f) {
  const std::function<void()>* fn = std::exchange(f->on_thread, nullptr);
  try {
    on_thread_stack(*fn, true);  // outwards as it was decided here: on the scheduler's stack
  } catch (...) {
    f->on_thread_error = std::current_exception();
  }
}
}  // namespace

namespace detail {
// A call thread while it is idle: woken alone, by the lane that claims it.
struct CallWorker {
  std::condition_variable wake;
  bool woken = false;        // claimed by a lane; under the call threads' lock
  Fiber* lane_of = nullptr;  // whose waiting lane it was woken for, until another thread took it
  CallWorker* prev = nullptr;
  CallWorker* next = nullptr;
};
}  // namespace detail

namespace {

// The threads that run calls handed off the fibers: at most MAX_THREAD_STACK_CALLS, each
// counted from its start to its end, so the bound holds however fast calls come and go. An idle
// thread lingers briefly for the next call, then ends. Its threads may still run at exit.
//
// Calls wait in their fibers' lanes, and lanes, not calls, wait for threads: a free thread takes
// the waiting lane with the lowest tag and runs its calls in order, all of them in one turn while
// no other lane waits, else one call and the lane goes back to wait with its tag moved on by the
// time that call took. So a fiber whose calls are quick waits for one thread to free, not behind
// every call that came before it, and its calls that wait together go over together.
// A lane that waits wakes the idle thread that ran its last turn, else the one idle the shortest
// time: a fiber's calls stay on one thread, whose per-thread state (a Python thread state) lasts
// from call to call, and threads beyond what the load needs linger out and end.
class CallThreads {
 public:
  CallThreads() {
    // A forked child has none of these threads (only the forking thread goes on in it): it
    // forgets them, and the lock one of them may have held, and starts afresh.
    fork::join(fork::ForkOrder::CallThreads, {.in_child = [] { instance().forget_after_fork(); }});
  }

  static CallThreads& instance() {
    static base::NoDestructor<CallThreads> pool;
    return *pool;
  }

  // Queues `job` in `f`'s lane, for a free thread, a new one, or, when all
  // MAX_THREAD_STACK_CALLS are busy (or no other can start), the first of them to free up for
  // the lane. False, with nothing queued, only when there is no thread at all and none can start.
  bool post(detail::Fiber* f, detail::ThreadJob* job) {
    std::lock_guard lock(mu_);
    detail::Lane& lane = f->lane;
    job->next = nullptr;
    if (lane.tail) {
      lane.tail->next = job;
      lane.tail = job;
      return true;  // the lane waits already, or a thread runs it and takes this call too
    }
    lane.head = lane.tail = job;
    if (lane.running) return true;
    queue(f);
    if (detail::CallWorker* w = claim_idle(lane.last_worker)) {
      w->woken = true;
      w->lane_of = f;
      lane.woke = w;
      ++on_the_way_;
      w->wake.notify_one();
      return true;
    }
    // Every waiting lane has a woken thread on its way already.
    if (on_the_way_ >= ready_.size()) return true;
    if (threads_ >= MAX_THREAD_STACK_CALLS) return true;  // waits for a busy thread
    ++threads_;
    try {
      start_thread([this] { serve(); });
    } catch (...) {
      --threads_;
      if (threads_ > 0) return true;  // one of those that run takes it once free
      lane.node = ready_.extract(lane.pos);
      lane.ready = false;
      waiting_.store(ready_.size(), std::memory_order_relaxed);
      lane.head = lane.tail = nullptr;
      return false;
    }
    return true;
  }

  // From `f`: parks until every call of its lane has run.
  void settle(detail::Fiber* f) {
    detail::Lane& lane = f->lane;
    std::unique_lock lock(mu_);
    while (lane.head || lane.running) {
      lane.settling = true;
      lock.unlock();
      f->owner->park();
      lock.lock();
    }
    lane.settling = false;
  }

  // On a plain thread (a scheduler's own stack): blocks until the lane is idle.
  void wait_until_idle(detail::Fiber* f) {
    std::unique_lock lock(mu_);
    ++blocked_;
    idle_lane_.wait(lock, [&] { return !f->lane.head && !f->lane.running; });
    --blocked_;
  }

 private:
  // With mu_ held: the lane, which has calls and no thread, waits for one.
  void queue(detail::Fiber* f) {
    detail::Lane& lane = f->lane;
    // A lane that comes back within TURN_CREDIT_NS of the others' time counts level with them
    // and goes before those that have not had a turn yet, and among level lanes the one that
    // had least time goes first: a request whose callbacks are quick then waits for one thread
    // to free, not for every request that began meanwhile, and its pieces that a stream read
    // apart still go over one after the other.
    const bool returning = lane.had_turn;
    lane.tag = std::max(returning ? lane.finish - TURN_CREDIT_NS : lane.finish, last_tag_);
    lane.node.key() = {lane.tag, !returning, lane.finish, ++arrivals_};
    lane.pos = ready_.insert(std::move(lane.node));
    lane.ready = true;
    waiting_.store(ready_.size(), std::memory_order_relaxed);
  }

  void serve() {
    constexpr auto LINGER = std::chrono::seconds(10);
    detail::CallWorker self;
    std::unique_lock lock(mu_);
    for (;;) {
      // A lane that has a woken thread on its way is left to it: the thread it woke is the one
      // it chose.
      detail::Fiber* f = nullptr;
      if (ready_.size() <= on_the_way_) {
        ++idle_;
        push_idle(&self);
        const bool woke = self.wake.wait_for(lock, LINGER, [&] { return self.woken; });
        --idle_;
        if (woke) {
          self.woken = false;
          --on_the_way_;
          f = std::exchange(self.lane_of, nullptr);
          if (!f && ready_.empty()) continue;  // another thread took the lane first
        } else {
          unlink_idle(&self);
          // It ends, unless a lane waits that no thread is on its way to.
          if (ready_.size() <= on_the_way_) break;
        }
      }
      if (!f) f = first_unclaimed();
      detail::Lane& lane = f->lane;
      if (lane.woke && lane.woke != &self) lane.woke->lane_of = nullptr;  // it takes the next
      lane.woke = nullptr;
      lane.last_worker = &self;
      lane.node = ready_.extract(lane.pos);
      lane.ready = false;
      waiting_.store(ready_.size(), std::memory_order_relaxed);
      lane.running = true;
      last_tag_ = std::max(last_tag_, lane.tag);
      std::int64_t tag = lane.tag;
      for (;;) {
        // The calls queued so far go over together: they run without the lock between them for
        // as long as no other lane waits.
        detail::ThreadJob* batch = std::exchange(lane.head, nullptr);
        lane.tail = nullptr;
        lock.unlock();
        auto start = std::chrono::steady_clock::now();
        do {
          detail::ThreadJob* job = std::exchange(batch, batch->next);
          run(job);
        } while (batch && !others_wait());
        const auto now = std::chrono::steady_clock::now();
        lock.lock();
        tag += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
        lane.finish = tag;
        lane.had_turn = true;
        if (batch) {  // the rest go back before what came meanwhile
          detail::ThreadJob* last = batch;
          while (last->next) last = last->next;
          last->next = lane.head;
          if (!lane.head) lane.tail = last;
          lane.head = batch;
        }
        if (!lane.head) {
          lane.running = false;
          // Under the lock: once the fiber sees its lane idle it may end, and its lane with it.
          if (lane.settling) f->owner->wake(f);
          if (blocked_) idle_lane_.notify_all();
          break;
        }
        if (!ready_.empty() && idle_ == 0) {  // another lane waits for a thread: its turn
          lane.running = false;
          queue(f);
          break;
        }
      }
    }
    --threads_;
  }

  // With mu_ held, some lane waiting: the first in order that no woken thread is on its way to,
  // else the first.
  detail::Fiber* first_unclaimed() const {
    for (const auto& [key, f] : ready_)
      if (!f->lane.woke) return f;
    return ready_.begin()->second;
  }

  // With mu_ held: takes `preferred` off the idle threads if it is one of them, else the one
  // that went idle last; null when none is unclaimed.
  detail::CallWorker* claim_idle(const detail::CallWorker* preferred) {
    detail::CallWorker* w = idle_head_;
    for (detail::CallWorker* c = idle_head_; c && preferred; c = c->next)
      if (c == preferred) {
        w = c;
        break;
      }
    if (w) unlink_idle(w);
    return w;
  }

  void push_idle(detail::CallWorker* w) {
    w->prev = nullptr;
    w->next = idle_head_;
    if (idle_head_) idle_head_->prev = w;
    idle_head_ = w;
  }

  void unlink_idle(detail::CallWorker* w) {
    (w->prev ? w->prev->next : idle_head_) = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
  }

  // Whether a lane waits for a thread and no thread is idle for it (without the lock: a hint).
  bool others_wait() const {
    return waiting_.load(std::memory_order_relaxed) > 0 &&
           idle_.load(std::memory_order_relaxed) == 0;
  }

  static void run(detail::ThreadJob* job) {
    if (job->borrowed) {
      try {
        (*job->borrowed)();
      } catch (...) {
        job->error = std::current_exception();
      }
      return;  // its caller owns it
    }
    try {
      job->owned();
    } catch (...) {  // deferred calls must not throw; one that does ends alone
    }
    delete job;
  }

  void forget_after_fork() {
    // The old lock and queue are left as they are (their owners are gone with the parent's
    // threads); what they held is not released, as releasing it could touch their state. This
    // runs in every child, also one about to exec, and may not allocate (another thread may have
    // held the allocator's lock when the process was copied): an empty map allocates nothing.
    new (&mu_) std::mutex();
    new (&idle_lane_) std::condition_variable();
    idle_head_ = nullptr;
    new (&ready_) detail::Lane::Queue();
    threads_ = blocked_ = on_the_way_ = 0;
    idle_.store(0);
    waiting_.store(0);
  }

  std::mutex mu_;
  std::condition_variable idle_lane_;  // for wait_until_idle
  // Idle threads not yet woken, the one idle the shortest time first.
  detail::CallWorker* idle_head_ = nullptr;
  detail::Lane::Queue ready_;   // lanes waiting for a thread, lowest tag first
  std::int64_t last_tag_ = 0;   // the tag of the latest lane that got a thread
  std::uint64_t arrivals_ = 0;  // orders lanes of equal tags by their arrival
  // How much more thread time than the others a returning lane may have had and still count
  // level with them.
  static constexpr std::int64_t TURN_CREDIT_NS = 20'000'000;
  std::size_t threads_ = 0, blocked_ = 0;
  std::size_t on_the_way_ = 0;  // threads woken for a lane that have not yet taken one
  // Changed under mu_; read without it between the calls of one turn.
  std::atomic<std::size_t> idle_{0}, waiting_{0};
};

void wait_until_lane_idle(detail::Fiber* f) {
  CallThreads::instance().wait_until_idle(f);
  f->deferred = false;
}

// Waits for the calls `f` deferred so far.
void settle_deferred(detail::Fiber* f) {
  if (!f->deferred) return;
  CallThreads::instance().settle(f);
  f->deferred = false;
}
}  // namespace

void on_thread_stack(const std::function<void()>& fn, bool brief) {
  detail::Fiber* f = current_fiber();
  if (!f) {
    fn();
    return;
  }
  // With other fibers on the scheduler, the call goes to a thread of its own, so that a slow one
  // (a callback that sleeps) stops only its caller; when every such thread is busy it waits for
  // one, and only it waits. A fiber alone holds back nobody: its call runs here, without the
  // hand-over. So does one when there is no such thread at all and none can start.
  // (A wait for a busy thread does not end if every one of them waits, in a callback of its own,
  // for a batch whose callbacks need those threads too: callbacks that nest batches that deep
  // are not supported.)
  bool alone = brief;
  if (!alone) {
    std::lock_guard lock(f->owner->impl_->mu);
    alone = f->owner->impl_->live <= 1;
  }
  if (!alone) {
    detail::ThreadJob job;
    job.borrowed = &fn;
    if (CallThreads::instance().post(f, &job)) {
      f->deferred = true;
      settle_deferred(f);
      if (job.error) std::rethrow_exception(job.error);
      return;
    }
  }
  settle_deferred(f);  // what it deferred runs first
  f->on_thread = &fn;
  suspend(f);
  if (f->on_thread_error) std::rethrow_exception(std::exchange(f->on_thread_error, nullptr));
}

void defer_on_thread_stack(std::function<void()> job) {
  detail::Fiber* f = current_fiber();
  if (!f || f->deferral_scopes == 0) {
    on_thread_stack(job);
    return;
  }
  bool alone = false;
  {
    std::lock_guard lock(f->owner->impl_->mu);
    alone = f->owner->impl_->live <= 1;
  }
  if (alone) {
    on_thread_stack(job);  // it runs here, at once, as every call of such a fiber does
    return;
  }
  auto queued = std::make_unique<detail::ThreadJob>();
  queued->owned = std::move(job);
  if (!CallThreads::instance().post(f, queued.get())) {
    on_thread_stack(queued->owned);  // no thread for it at all: here, now
    return;
  }
  queued.release();  // the thread that runs it deletes it
  f->deferred = true;
}

DeferralScope::DeferralScope() : fiber_(current_fiber()) {
  if (fiber_) ++fiber_->deferral_scopes;
}

DeferralScope::~DeferralScope() {
  if (!fiber_) return;
  // Parking while an exception unwinds the fiber could meet a fiber that is being destroyed;
  // the fiber's end waits for the calls instead.
  if (std::uncaught_exceptions() == 0) settle_deferred(fiber_);
  --fiber_->deferral_scopes;
}

void DeferralScope::settle() {
  if (fiber_) settle_deferred(fiber_);
}

void set_park_check(ParkCheck holds_what_must_not_park) {
  g_park_check.store(holds_what_must_not_park);
}

Scheduler* Scheduler::current() {
  detail::Fiber* f = current_fiber();
  return f ? f->owner : nullptr;
}

Scheduler::Handle Scheduler::self() const { return current_fiber(); }

bool Scheduler::park(std::optional<SteadyTime> deadline) {
  detail::Fiber* f = current_fiber();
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
      f->timer_node.key() = *deadline;
      f->timer = impl_->timers.insert(std::move(f->timer_node));
    }
  }
  suspend(f);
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
  for (Waiter* w = waiters_; w; w = w->next) w->scheduler->wake(w->fiber);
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
  {
    // The waiter lives on the fiber's stack and is linked before the caller's lock is let go,
    // so a notify after the predicate turned true cannot slip between the check and the park.
    // It is unlinked on every way out, an unwinding fiber's too.
    struct Registration {
      CondVar& cv;
      Waiter me;
      Registration(CondVar& c, Scheduler* s) : cv(c), me{s, s->self()} {
        std::lock_guard l(cv.fibers_mu_);
        me.next = cv.waiters_;
        if (cv.waiters_) cv.waiters_->prev = &me;
        cv.waiters_ = &me;
      }
      ~Registration() {
        std::lock_guard l(cv.fibers_mu_);
        if (me.prev)
          me.prev->next = me.next;
        else
          cv.waiters_ = me.next;
        if (me.next) me.next->prev = me.prev;
      }
    } registration(*this, s);
    lock.unlock();
    s->park(deadline);
  }
  lock.lock();
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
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
