#include "tasks/tasks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "tasks/eventually.h"
#include "tasks/forked_child.h"

using namespace veltrane::tasks;
using namespace std::chrono_literals;

namespace {
// The fiber whose allocations fail while it runs (memory running out at that moment).
thread_local Scheduler::Handle t_refusing = nullptr;
// A thread all of whose allocations fail, whichever fiber makes them.
thread_local bool t_thread_refusing = false;

struct RefuseAllocationsHere {
  RefuseAllocationsHere() { t_refusing = Scheduler::current()->self(); }
  ~RefuseAllocationsHere() { t_refusing = nullptr; }
};
using veltrane::testing::eventually;
}  // namespace

// GCC 12 sees malloc/free in replacement operators as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (t_thread_refusing) throw std::bad_alloc();
  if (t_refusing && Scheduler::current() && Scheduler::current()->self() == t_refusing)
    throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(Tasks, CancelReachesChildrenAndWakesSleepers) {
  CancelToken parent;
  CancelToken child = parent.child();
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = !real_clock().sleep_for(10s, child); });
  std::this_thread::sleep_for(20ms);
  parent.cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.cancelled());
  CancelToken other = CancelToken().child();
  other.cancel();  // a child's cancel does not travel up
  EXPECT_TRUE(other.cancelled());
}

TEST(Tasks, RunAllKeepsOrderWhileJobsOverlap) {
  constexpr int N = 32;
  BlockingPool pool;
  std::mutex mu;
  CondVar changed;
  int started = 0, finished = 0;
  std::vector<std::function<int()>> jobs;
  // Every job waits until all have started (they overlap: a pool that ran them one after another
  // would never get there), then they end in reverse order; the results keep the jobs' order.
  for (int i = 0; i < N; ++i)
    jobs.push_back([&, i] {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      if (!changed.wait_for(lock, 60s, [&] { return started == N && finished == N - 1 - i; }))
        return -1;
      ++finished;
      changed.notify_all();
      return i;
    });
  auto out = run_all(pool, std::move(jobs));
  for (int i = 0; i < N; ++i) EXPECT_EQ(out[i], i);
}

TEST(Tasks, FifoMutexServesInOrderAndSkipsCancelledWaiters) {
  FifoMutex m;
  CancelToken none;
  ASSERT_TRUE(m.lock(none));
  std::vector<int> order;
  std::mutex order_mu;
  CancelToken give_up;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      bool got = m.lock(i == 1 ? give_up : none);
      if (got) {
        std::lock_guard l(order_mu);
        order.push_back(i);
        m.unlock();
      }
    });
    // Arrival order 0, 1, 2, 3: each waits in the queue before the next starts.
    ASSERT_TRUE(eventually([&] { return m.waiting() == std::size_t(i + 1); }));
  }
  give_up.cancel();
  ASSERT_TRUE(eventually([&] { return m.waiting() == 3; }));  // the cancelled one has left
  m.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

// Fibers of one thread queue behind a holder; those whose cancel fires leave the queue while
// the lock is still held, the rest get it in arrival order. A subscription that ended is not run.
TEST(Tasks, FifoMutexKeepsOrderAndCancelsAmongFibers) {
  constexpr int N = 400;
  FifoMutex m;
  CancelToken none, odd;
  std::mutex mu;
  CondVar changed;
  int queued = 0, gave_up = 0;
  std::vector<int> order;
  std::vector<std::function<int()>> jobs;
  jobs.push_back([&] {
    if (!m.lock(none)) return -1;
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, 30s, [&] { return queued == N; })) return -2;
    lock.unlock();
    odd.cancel();
    lock.lock();
    if (!changed.wait_for(lock, 30s, [&] { return gave_up == N / 2; })) return -3;
    lock.unlock();
    m.unlock();
    return 0;
  });
  for (int i = 0; i < N; ++i)
    jobs.push_back([&, i] {
      {
        std::lock_guard lock(mu);
        ++queued;  // lock() parks right after this, so arrival order is i's order
      }
      changed.notify_all();
      bool got = m.lock(i % 2 ? odd : none);
      std::lock_guard lock(mu);
      if (got) {
        order.push_back(i);
        m.unlock();
      } else {
        ++gave_up;
        changed.notify_all();
      }
      return got == (i % 2 == 0) ? 0 : -4;
    });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -5; });
  for (int r : out) ASSERT_EQ(r, 0);
  ASSERT_EQ(order.size(), std::size_t{N / 2});
  for (int k = 0; k < N / 2; ++k) ASSERT_EQ(order[k], 2 * k);

  CancelToken token;
  int ran = 0;
  {
    auto sub = token.subscribe([&] { ran += 1; });
  }
  auto kept = token.subscribe([&] { ran += 10; });
  token.cancel();
  EXPECT_EQ(ran, 10);
  auto late = token.subscribe([&] { ran += 100; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 110);
}

TEST(Tasks, TimersFireOrAreCancelled) {
  Runtime rt(2);
  std::atomic<int> fired{0};
  CancelToken c;
  rt.post_after(10ms, [&] { fired += 1; });
  rt.post_after(50ms, [&] { fired += 10; }, c);
  c.cancel();
  // A timer due well after the cancelled one: once it has fired, the cancelled one's time is past.
  rt.post_after(200ms, [&] { fired += 100; });
  ASSERT_TRUE(eventually([&] { return fired >= 100; }));
  EXPECT_EQ(fired, 101);
  ManualClock clock;
  CancelToken none;
  EXPECT_TRUE(clock.sleep_for(1500ms, none));
  EXPECT_EQ(clock.now().time_since_epoch(), 1500ms);
  EXPECT_EQ(clock.sleeps(), std::vector<Millis>{1500ms});
}

// An owner that waits its jobs out must see them finished only once what they captured is gone.
TEST(Tasks, JobGroupIsIdleOnlyAfterItsJobsReleasedTheirCaptures) {
  BlockingPool pool;
  JobGroup group;
  EXPECT_TRUE(group.wait_idle(0ms));
  CancelToken release;
  auto capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = capture;
  group.spawn(pool, [capture = std::move(capture), release] { release.wait_for(10s); });
  EXPECT_FALSE(group.wait_idle(50ms));
  release.cancel();
  EXPECT_TRUE(group.wait_idle(10s));
  EXPECT_TRUE(watch.expired());
}

// A pool that cannot start threads (a process or memory limit) must neither crash a caller
// that handed out jobs nor run a refused job later behind its back.
TEST(Tasks, RefusedThreadsLeaveNoJobBehind) {
  std::atomic<int> started{0};
  BlockingPool pool(64, [&](std::function<void()> body) {
    if (started.fetch_add(1) >= 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 16; ++i)
    jobs.push_back([i] {
      std::this_thread::sleep_for(5ms);
      return i;
    });
  auto out = run_all(pool, std::move(jobs));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i);

  std::atomic<bool> refuse{true};
  BlockingPool refusing(64, [&](std::function<void()> body) {
    if (refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  std::atomic<bool> ran{false};
  JobGroup group;
  EXPECT_THROW(group.spawn(refusing, [&] { ran = true; }), std::system_error);
  EXPECT_TRUE(group.wait_idle(0ms));  // the refused job does not count as running
  // The next thread would run a left-over job before this one.
  refuse = false;
  // A copy of the token: the job may still be inside cancel() when the test returns.
  CancelToken later_done;
  refusing.spawn([later_done] { later_done.cancel(); });
  EXPECT_TRUE(later_done.wait_for(10s));
  EXPECT_FALSE(ran);
}

// A pool with a thread limit queues what its threads cannot take: a flood of jobs never has more
// threads than the limit and every job runs; a thread that cannot start fails no job while the
// pool has a thread to take it, and only a pool with no thread at all refuses one.
TEST(Tasks, LimitedPoolQueuesInsteadOfStartingThreads) {
  // Shared: a pool thread ends its wrapper after the pool has counted it out.
  struct Counts {
    std::atomic<int> live{0}, peak{0};
    std::atomic<bool> refuse{false};
  };
  auto counts = std::make_shared<Counts>();
  BlockingPool pool(
      64,
      [counts](std::function<void()> body) {
        if (counts->refuse)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread([counts, body = std::move(body)] {
          int now = ++counts->live;
          for (int p = counts->peak; now > p && !counts->peak.compare_exchange_weak(p, now);) {
          }
          body();
          --counts->live;
        }).detach();
      },
      4);
  constexpr int JOBS = 220;
  CancelToken release, all_ran;
  std::atomic<int> ran{0};
  auto job = [&ran, all_ran] {
    if (++ran == JOBS) all_ran.cancel();
  };
  for (int i = 0; i < 200; ++i)
    pool.spawn([job, release] {
      release.wait_for(10s);
      job();
    });
  // The first four hold their threads; the rest wait for them, also once no thread can start.
  counts->refuse = true;
  for (int i = 200; i < JOBS; ++i) pool.spawn(job);
  EXPECT_LE(counts->peak.load(), 4);
  release.cancel();
  EXPECT_TRUE(all_ran.wait_for(30s));
  EXPECT_EQ(ran.load(), JOBS);
  EXPECT_LE(counts->peak.load(), 4);

  // No thread at all and none can start: the job is refused and never runs later.
  BlockingPool empty(
      64,
      [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      },
      4);
  std::atomic<bool> late{false};
  EXPECT_THROW(empty.spawn([&] { late = true; }), std::system_error);
  EXPECT_FALSE(late);
}

// A forked child has only the thread that forked. A pool whose threads were idle or busy in the
// parent at the fork runs the child's jobs on threads of the child's own, can be destroyed there,
// and the parent's pool goes on as before.
TEST(Tasks, PoolsWorkInAForkedChild) {
  auto pool = std::make_unique<BlockingPool>();
  // Two threads that ran a job and wait, idle, for the next one, and one still busy at the fork.
  CancelToken first, second, busy_started, release_busy;
  pool->spawn([first] { first.cancel(); });
  pool->spawn([second] { second.cancel(); });
  ASSERT_TRUE(first.wait_for(10s) && second.wait_for(10s));
  pool->spawn([busy_started, release_busy] {
    busy_started.cancel();
    release_busy.wait_for(60s);
  });
  ASSERT_TRUE(busy_started.wait_for(10s));

  for (int round = 0; round < 3; ++round) {
    auto child = veltrane::tasks::testing::in_forked_child(
        [&] {
          // Jobs that each wait until all four have started need four threads at once.
          std::atomic<int> started{0};
          std::vector<std::function<int()>> jobs;
          for (int i = 0; i < 4; ++i)
            jobs.push_back([&started, i] {
              ++started;
              for (int spins = 0; started < 4 && spins < 20000; ++spins)
                std::this_thread::sleep_for(1ms);
              return started >= 4 ? i : -1;
            });
          auto out = run_all(*pool, std::move(jobs));
          std::string text;
          for (int v : out) text += std::to_string(v);
          CancelToken done;
          pool->spawn([done] { done.cancel(); });
          text += done.wait_for(20s) ? " spawned" : " never ran";
          pool.reset();  // waits for the child's threads only
          return text + " destroyed";
        },
        60s);
    ASSERT_TRUE(child) << "the child hung in round " << round;
    EXPECT_EQ(*child, "0123 spawned destroyed");
  }
  CancelToken after;
  pool->spawn([after] { after.cancel(); });
  EXPECT_TRUE(after.wait_for(10s));
  release_busy.cancel();
  pool.reset();

  // The process-wide runtime's pool too, right after a job.
  CancelToken warm;
  runtime().blocking().spawn([warm] { warm.cancel(); });
  ASSERT_TRUE(warm.wait_for(10s));
  auto child = veltrane::tasks::testing::in_forked_child([] {
    CancelToken done;
    runtime().blocking().spawn([done] { done.cancel(); });
    return std::string(done.wait_for(20s) ? "ran" : "never ran");
  });
  ASSERT_TRUE(child) << "the child hung";
  EXPECT_EQ(*child, "ran");
}

// Jobs that wait for each other only finish if they interleave: each waits until all have
// started. They all run on the calling thread; mutexes held across a park and cancellation from
// another thread reach them there.
TEST(Tasks, FibersInterleaveOnTheCallingThread) {
  constexpr int N = 1000;
  std::mutex mu;
  CondVar all_started;
  int started = 0;
  Mutex shared;  // held across a sleep by each fiber in turn
  int inside = 0, most_inside = 0;
  std::vector<std::function<int()>> jobs;
  const auto caller = std::this_thread::get_id();
  CancelToken none;
  for (int i = 0; i < N; ++i)
    jobs.push_back([&, i] {
      if (std::this_thread::get_id() != caller) return -1;
      {
        std::unique_lock lock(mu);
        ++started;
        all_started.notify_all();
        if (!all_started.wait_for(lock, 60s, [&] { return started == N; })) return -2;
      }
      if (i % 100 == 0) {
        std::lock_guard lock(shared);
        most_inside = std::max(most_inside, ++inside);
        real_clock().sleep_for(2ms, none);
        --inside;
      }
      return i;
    });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -3; });
  for (int i = 0; i < N; ++i) ASSERT_EQ(out[i], i);
  EXPECT_EQ(most_inside, 1);

  CancelToken stop;
  std::thread canceller;
  auto woke = run_interleaved<int>({[&] {
                                     canceller = std::thread([&] {
                                       std::this_thread::sleep_for(20ms);
                                       stop.cancel();
                                     });
                                     return real_clock().sleep_for(60s, stop) ? 0 : 1;
                                   }},
                                   [](const std::string&) { return -1; });
  canceller.join();
  EXPECT_EQ(woke, std::vector<int>{1});
}

namespace {
// About a KiB of stack per level, kept until the recursion returns.
[[gnu::noinline]] int burn_stack(int depth) {
  volatile char pad[1024] = {};
  pad[depth % 1024] = 1;
  if (depth == 0) return 0;
  return burn_stack(depth - 1) + pad[depth % 1024];
}
}  // namespace

// A call that needs more than a fiber's stack (3 MiB here, on fibers of 1 MiB) runs on the
// thread's own stack from inside the fiber; an exception comes back to the fiber.
TEST(Tasks, DeepCallsRunOnTheThreadsOwnStack) {
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back([] {
      int got = -1;
      on_thread_stack([&] { got = burn_stack(3000); });
      return got;
    });
  jobs.push_back([]() -> int {
    try {
      on_thread_stack([] { throw std::runtime_error("from the thread's stack"); });
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "from the thread's stack" ? 7 : -2;
    }
    return -3;
  });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  EXPECT_EQ(out, (std::vector<int>{3000, 3000, 3000, 3000, 7}));
  int plain = 0;
  on_thread_stack([&] { plain = burn_stack(10); });  // outside a fiber it simply runs
  EXPECT_EQ(plain, 10);
}

// A call that another fiber is waiting for runs beside it: the other fibers of the scheduler
// keep running while the call waits, and the calling fiber goes on only once its call returned.
TEST(Tasks, AThreadStackCallDoesNotHoldBackTheOtherFibers) {
  std::mutex mu;
  CondVar cv;
  bool call_started = false, other_done = false;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  std::vector<std::function<int()>> jobs;
  jobs.push_back([&] {
    on_thread_stack([&] {
      std::unique_lock lock(mu);
      call_started = true;
      cv.notify_all();
      // generous: on a scheduler that runs the call between its fibers the other never comes
      bool saw = cv.wait_for(lock, 10s, [&] { return other_done; });
      events.push_back(saw ? "the call saw the other fiber finish" : "the call waited in vain");
    });
    note("the caller goes on");
    return 1;
  });
  jobs.push_back([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return call_started; });
    other_done = true;
    events.push_back("the other fiber finishes");
    cv.notify_all();
    return 2;
  });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  EXPECT_EQ(events, (std::vector<std::string>{"the other fiber finishes",
                                              "the call saw the other fiber finish",
                                              "the caller goes on"}));
}

// However many fibers hand calls over at once, the threads that run them stay bounded; a call
// beyond the bound waits for one of them, so every call still runs, once. A fiber
// that is alone on its scheduler holds back nobody: its call runs on the scheduler's thread, as
// does a call its caller marks brief.
TEST(Tasks, ThreadStackCallsUseABoundedNumberOfThreads) {
  constexpr int FIBERS = 3 * static_cast<int>(MAX_THREAD_STACK_CALLS);
  std::atomic<int> running{0}, peak{0}, calls{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < FIBERS; ++i)
    jobs.push_back([&] {
      on_thread_stack([&] {
        int now = ++running;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++calls;
      });
      return 0;
    });
  run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  EXPECT_EQ(calls.load(), FIBERS);
  EXPECT_GT(peak.load(), 1);  // side by side
  EXPECT_LE(peak.load(), static_cast<int>(MAX_THREAD_STACK_CALLS) + 1);
  EXPECT_LE(threads.size(), MAX_THREAD_STACK_CALLS + 1);

  std::thread::id scheduler_thread = std::this_thread::get_id(), call_thread, brief_thread;
  run_interleaved<int>({[&] {
                         on_thread_stack([&] { call_thread = std::this_thread::get_id(); });
                         return 0;
                       }},
                       [](const std::string&) { return -1; });
  EXPECT_EQ(call_thread, scheduler_thread);
  // A call its caller knows to be brief stays on the scheduler's thread, beside others too.
  run_interleaved<int>({[&] {
                          on_thread_stack([&] { brief_thread = std::this_thread::get_id(); }, true);
                          return 0;
                        },
                        [] { return 0; }},
                       [](const std::string&) { return -1; });
  EXPECT_EQ(brief_thread, scheduler_thread);
}

// A fiber's calls go back to the thread that ran its last one while that thread is idle, even
// with other idle threads about: what a call keeps per thread (a Python thread state, warm
// caches) lasts from one call to the next. Idle threads left by earlier calls used to take
// turns with its calls.
TEST(Tasks, AFibersCallsGoBackToTheThreadThatRanItsLastOne) {
  constexpr int EARLIER = 8, CALLS = 20;
  std::vector<std::function<int()>> earlier;
  for (int i = 0; i < EARLIER; ++i)
    earlier.push_back([] {
      on_thread_stack([] { std::this_thread::sleep_for(20ms); });
      return 0;
    });
  run_interleaved<int>(std::move(earlier), [](const std::string&) { return -1; });

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread::id> ran_on;
  std::vector<std::function<int()>> jobs;
  jobs.push_back([&] {
    for (int k = 0; k < CALLS; ++k)
      on_thread_stack([&] { ran_on.push_back(std::this_thread::get_id()); });
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
    return 1;
  });
  jobs.push_back([&] {  // keeps the first fiber from being alone, so its calls leave the scheduler
    on_thread_stack([&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 60s, [&] { return done; });
    });
    return 2;
  });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  ASSERT_EQ(ran_on.size(), std::size_t{CALLS});
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  std::string seq;
  for (auto id : ran_on) seq += id == ran_on[0] ? 'a' : 'b';
  EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), 1u) << seq;
}

// More calls than threads for them, all blocked: those beyond the bound wait for a thread, and
// only they wait; the scheduler's other fibers run on meanwhile.
TEST(Tasks, ThreadStackCallsBeyondTheBoundHoldBackNobodyElse) {
  constexpr int SLOW = 2 * static_cast<int>(MAX_THREAD_STACK_CALLS) + 2;
  std::mutex mu;
  std::condition_variable released_cv;  // waited on by the call threads alone
  bool released = false;
  std::atomic<int> inside{0}, peak{0}, timed_out{0};
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < SLOW; ++i)
    jobs.push_back([&] {
      on_thread_stack([&] {
        int now = ++inside;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::unique_lock lock(mu);
        // generous: where a call beyond the bound blocks the scheduler, the release never comes
        if (!released_cv.wait_for(lock, 10s, [&] { return released; })) ++timed_out;
        --inside;
      });
      return 0;
    });
  jobs.push_back([&] {
    // Parks, 20 times at least, and until every thread has taken a call (as long as a busy
    // machine needs to start them).
    const int all = static_cast<int>(MAX_THREAD_STACK_CALLS);
    for (int i = 0; i < 20 || (inside.load() < all && i < 10'000); ++i)
      real_clock().sleep_for(1ms, CancelToken());
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
    return 1;
  });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  EXPECT_EQ(out.back(), 1);
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(peak.load(), static_cast<int>(MAX_THREAD_STACK_CALLS));
}

// More callers of slow calls than there are threads for them, all waiting, and one caller whose
// calls are quick, which comes last: its first call waits behind the callers already waiting,
// but then each of its calls gets one of the next threads that free up, instead of waiting
// behind every call queued before it. The slow calls end one at a time, each only once every
// thread is taken again, so "how many slow calls ended" measures how long the quick one waited.
TEST(Tasks, AQuickCallerWaitsForTheNextFreeThreadNotBehindSlowCallers) {
  constexpr int THREADS = static_cast<int>(MAX_THREAD_STACK_CALLS);
  constexpr int SLOW = 2 * THREADS, SLOW_CALLS = 3, QUICK_CALLS = 6;
  std::mutex mu;
  std::condition_variable cv;  // the call threads and the releasing thread wait on it
  // Slow calls end one at a time, the longest running first, so each lasts while every other
  // running one ends: longer than a quick caller's turn could ever count as.
  int inside = 0, ended = 0, tickets = 0, released = 0;
  bool quick_came = false, quick_done = false;
  std::vector<int> quick_saw;  // the slow calls ended when each quick call ran
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < SLOW; ++i)
    jobs.push_back([&] {
      for (int k = 0; k < SLOW_CALLS; ++k)
        on_thread_stack([&] {
          std::unique_lock lock(mu);
          ++inside;
          const int ticket = tickets++;
          cv.notify_all();
          cv.wait(lock, [&] { return ticket < released; });
          --inside;
          ++ended;
        });
      return 0;
    });
  jobs.push_back([&] {
    {
      std::unique_lock lock(mu);  // comes once every thread is taken
      cv.wait_for(lock, 60s, [&] { return inside == THREADS; });
    }
    real_clock().sleep_for(20ms, CancelToken());  // and the other slow callers queued
    {
      std::lock_guard lock(mu);  // no slow call ends before it came
      quick_came = true;
      cv.notify_all();
    }
    for (int k = 0; k < QUICK_CALLS; ++k)
      on_thread_stack([&] {
        std::lock_guard lock(mu);
        quick_saw.push_back(ended);
      });
    std::lock_guard lock(mu);
    quick_done = true;
    cv.notify_all();
    return 1;
  });
  std::thread releaser([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] {
        return quick_done || (quick_came && ended == released && inside == THREADS) ||
               ended + inside == SLOW * SLOW_CALLS;
      });
      if (quick_done || ended + inside == SLOW * SLOW_CALLS) break;
      ++released;  // one slow call ends
      cv.notify_all();
      cv.wait_for(lock, 1ms, [] { return false; });
    }
    released = SLOW * SLOW_CALLS;  // the rest end
    cv.notify_all();
  });
  auto out = run_interleaved<int>(std::move(jobs), [](const std::string&) { return -1; });
  releaser.join();
  EXPECT_EQ(out.back(), 1);
  ASSERT_EQ(quick_saw.size(), static_cast<std::size_t>(QUICK_CALLS));
  // The first waits for the slow callers ahead of it: those that waited when it came.
  EXPECT_LE(quick_saw[0], SLOW - THREADS + 1);
  // Each later one for one of the next threads to free up (a few more may end while the quick
  // caller's fiber comes round to its next call); behind the queue it would be one per waiting
  // caller, about THREADS.
  for (int k = 1; k < QUICK_CALLS; ++k)
    EXPECT_LE(quick_saw[k] - quick_saw[k - 1], THREADS / 4) << k;
  EXPECT_LT(quick_saw.back(), SLOW * SLOW_CALLS - THREADS);  // and slow calls are still to come
}

// Deferred calls run beside the fiber that deferred them, in its order, on a plain thread's
// stack; the scope's end waits for them all. Outside a scope a deferred call runs before it
// returns, as does one of a fiber alone on its scheduler.
TEST(Tasks, DeferredCallsRunInOrderBesideTheFiberAndSettleAtTheScopesEnd) {
  constexpr int CALLS = 50;
  std::mutex mu;
  std::condition_variable cv;
  bool all_posted = false;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::vector<std::string> events;
  const auto scheduler_thread = std::this_thread::get_id();
  auto out = run_interleaved<int>(
      {[&] {
         {
           DeferralScope scope;
           for (int i = 0; i < CALLS; ++i)
             defer_on_thread_stack([&, i] {
               std::unique_lock lock(mu);
               // the first waits until the fiber has queued every one: the fiber did not wait
               if (i == 0) cv.wait_for(lock, 60s, [&] { return all_posted; });
               order.push_back(i);
               threads.insert(std::this_thread::get_id());
             });
           {
             std::lock_guard lock(mu);
             all_posted = true;
             events.push_back(order.empty() ? "queued all, none ran yet" : "one ran early");
             cv.notify_all();
           }
         }
         std::lock_guard lock(mu);
         events.push_back("scope ended after " + std::to_string(order.size()));
         return 1;
       },
       [&] {
         real_clock().sleep_for(1ms, CancelToken());
         return 2;
       }},
      [](const std::string&) { return -1; });
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  std::vector<int> expected(CALLS);
  for (int i = 0; i < CALLS; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(events, (std::vector<std::string>{"queued all, none ran yet",
                                              "scope ended after " + std::to_string(CALLS)}));
  ASSERT_EQ(threads.size(), 1u);  // handed over together, to one thread
  EXPECT_NE(*threads.begin(), scheduler_thread);

  // Outside a scope, and alone: at once.
  int ran = 0;
  auto alone = run_interleaved<int>({[&] {
                                      defer_on_thread_stack([&] { ++ran; });
                                      int seen_outside = ran;
                                      {
                                        DeferralScope scope;
                                        defer_on_thread_stack([&] { ++ran; });
                                        return seen_outside * 10 + ran;
                                      }
                                    }},
                                    [](const std::string&) { return -1; });
  EXPECT_EQ(alone, (std::vector<int>{12}));  // each had run when the call returned
  EXPECT_EQ(ran, 2);
  defer_on_thread_stack([&] { ++ran; });  // outside a fiber
  EXPECT_EQ(ran, 3);
}

// Calls far beyond the pool's threads run all at once (each waits until every one has started),
// as fibers of a few threads; jobs a call runs interleaved join its thread's scheduler, so they
// wait on each other without holding back the other calls.
TEST(Tasks, CallPoolRunsManyCallsAtOnceOnFewThreads) {
  constexpr int CALLS = 500;
  std::mutex mu;
  CondVar cv;
  int started = 0, ended = 0;
  std::set<std::thread::id> threads;
  std::vector<int> interleaved;
  for (int i = 0; i < CALLS; ++i)
    CallPool::instance().submit(
        [&, i] {
          std::unique_lock lock(mu);
          threads.insert(std::this_thread::get_id());
          if (++started == CALLS) cv.notify_all();
          cv.wait(lock, [&] { return started == CALLS; });
          lock.unlock();
          if (i == 0) {
            std::mutex jm;
            CondVar jcv;
            bool second_ran = false;
            interleaved = run_interleaved<int>({[&] {
                                                  std::unique_lock l(jm);
                                                  jcv.wait(l, [&] { return second_ran; });
                                                  return 1;
                                                },
                                                [&] {
                                                  std::lock_guard l(jm);
                                                  second_ran = true;
                                                  jcv.notify_all();
                                                  return 2;
                                                }},
                                               [](const std::string&) { return -1; });
          }
          lock.lock();
          ++ended;
          cv.notify_all();
        },
        [](const std::string& cause) { ADD_FAILURE() << cause; });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return ended == CALLS; })) << started;
  EXPECT_LE(threads.size(), CallPool::max_threads());
  EXPECT_EQ(interleaved, (std::vector<int>{1, 2}));
}

namespace {
// The address space the process holds now.
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// Starts every thread of the pool (calls that each wait until all have started spread over
// them), so that what the threads take is in use before a limit counts what is left.
void start_every_pool_thread() {
  const std::size_t calls = 2 * CallPool::max_threads();
  std::mutex mu;
  CondVar cv;
  std::size_t started = 0, ended = 0;
  for (std::size_t i = 0; i < calls; ++i)
    CallPool::instance().submit(
        [&] {
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          cv.wait(lock, [&] { return started == calls; });
          ++ended;
          cv.notify_all();
        },
        [](const std::string&) {});
  std::unique_lock lock(mu);
  cv.wait_for(lock, 60s, [&] { return ended == calls; });
}
}  // namespace

// Near the address-space limit, calls that wait for memory start as soon as what they need is
// there, many at once where it fits: with room for about 40 call stacks left, 2,000 calls that
// each hold a few milliseconds are all answered, and at some point at least 8 run together.
TEST(Tasks, CallPoolRunsCallsWaitingForMemoryManyAtOnce) {
  constexpr int CALLS = 2000;
  constexpr std::size_t ROOM_STACKS = 40;
  for (int round = 0; round < 3; ++round) {
    auto child = veltrane::tasks::testing::in_forked_child(
        [] {
          start_every_pool_thread();
          const std::size_t room = ROOM_STACKS * ((std::size_t{1} << 20) + 4096);
          const rlimit limit{address_space_in_use() + room, RLIM_INFINITY};
          if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
          std::mutex mu;
          CondVar cv;
          int running = 0, peak = 0, answered = 0, refused = 0;
          for (int i = 0; i < CALLS; ++i)
            CallPool::instance().submit(
                [&] {
                  std::unique_lock lock(mu);
                  peak = std::max(peak, ++running);
                  // A few milliseconds' hold, parked as a call waiting for its reply is.
                  cv.wait_for(lock, 2ms, [] { return false; });
                  --running;
                  ++answered;
                  cv.notify_all();
                },
                [&](const std::string&) {
                  std::lock_guard lock(mu);
                  ++refused;
                  cv.notify_all();
                });
          std::unique_lock lock(mu);
          // Bounded, so that calls that go one at a time are reported, not waited for.
          cv.wait_for(lock, 30s, [&] { return answered + refused == CALLS; });
          return "answered " + std::to_string(answered) + ", refused " + std::to_string(refused) +
                 ", peak " + std::to_string(peak);
        },
        120s);
    ASSERT_TRUE(child) << "the child hung in round " << round;
    int answered = -1, refused = -1, peak = -1;
    ASSERT_EQ(
        std::sscanf(child->c_str(), "answered %d, refused %d, peak %d", &answered, &refused, &peak),
        3)
        << *child;
    EXPECT_EQ(answered, CALLS) << *child;
    EXPECT_GE(peak, 8) << *child;
  }
}

// A call whose fiber cannot be made because its thread has no memory left, not even for the
// fiber's parts, is refused with its cause once no other call runs; the pool serves on.
TEST(Tasks, CallPoolRefusesACallWhoseThreadHasNoMemoryAndGoesOn) {
  auto child = veltrane::tasks::testing::in_forked_child([] {
    std::mutex mu;
    CondVar cv;
    bool refusing = false, second_queued = false, second_ran = false, third_ran = false;
    char cause[128] = {};  // written where nothing may allocate
    int refusals = 0;
    // The first call leaves its thread without memory and ends once the second is queued there.
    CallPool::instance().submit(
        [&] {
          std::unique_lock lock(mu);
          t_thread_refusing = true;
          refusing = true;
          cv.notify_all();
          cv.wait(lock, [&] { return second_queued; });
        },
        [](const std::string&) {});
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 20s, [&] { return refusing; })) return std::string("never ran");
    }
    CallPool::instance().submit([&] { second_ran = true; },
                                [&](const std::string& why) {
                                  std::lock_guard lock(mu);
                                  std::strncpy(cause, why.c_str(), sizeof cause - 1);
                                  ++refusals;
                                  t_thread_refusing = false;  // memory is back
                                  cv.notify_all();
                                });
    {
      std::lock_guard lock(mu);
      second_queued = true;
      cv.notify_all();
    }
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 20s, [&] { return refusals > 0; })) return std::string("unanswered");
    }
    CallPool::instance().submit(
        [&] {
          std::lock_guard lock(mu);
          third_ran = true;
          cv.notify_all();
        },
        [](const std::string&) {});
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return third_ran; });
    return std::string(cause) + (second_ran ? ", second ran" : "") +
           (third_ran ? ", third ran" : ", third never ran") + ", refusals " +
           std::to_string(refusals);
  });
  ASSERT_TRUE(child) << "the child died or hung";
  EXPECT_EQ(*child, "no memory to start the call, third ran, refusals 1");
}

// A job without a stack, or one that throws, fails alone with its cause; the rest still run.
TEST(Tasks, AFiberThatCannotStartFailsAlone) {
  std::vector<std::function<std::string()>> jobs = {[] { return std::string("ran"); }};
  auto refused = run_interleaved<std::string>(
      std::move(jobs), [](const std::string& cause) { return "failed: " + cause; },
      FiberOptions{.stack_bytes = std::size_t{1} << 50});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("failed: no memory for a fiber stack"), std::string::npos)
      << refused[0];
  EXPECT_NE(refused[0].find("Cannot allocate memory"), std::string::npos) << refused[0];

  auto mixed = run_interleaved<std::string>(
      {[] { return std::string("a"); },
       []() -> std::string { throw std::runtime_error("broken invariant"); },
       [] { return std::string("c"); }},
      [](const std::string& cause) { return "failed: " + cause; });
  EXPECT_EQ(mixed, (std::vector<std::string>{"a", "failed: broken invariant", "c"}));
}

// With memory gone, a fiber must still be able to wake another one, park with a deadline and
// wait on a condition variable: these run inside C libraries' callbacks, where nothing may throw.
TEST(Tasks, WakingAndParkingNeverAllocate) {
  Scheduler s;
  std::mutex mu;
  CondVar cv;
  Scheduler::Handle a = nullptr;
  bool wake_threw = false, park_threw = false, wait_threw = false, a_woke = false;
  s.spawn([&] {
    a = s.self();
    a_woke = s.park(std::chrono::steady_clock::now() + 10s);  // woken by the other fiber
    RefuseAllocationsHere refuse;
    try {
      s.park(std::chrono::steady_clock::now() + 1ms);
    } catch (const std::bad_alloc&) {
      park_threw = true;
    }
    try {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20ms, [] { return false; });
    } catch (const std::bad_alloc&) {
      wait_threw = true;
    }
  });
  s.spawn([&] {
    RefuseAllocationsHere refuse;
    try {
      s.wake(a);
    } catch (const std::bad_alloc&) {
      wake_threw = true;
    }
  });
  s.run();
  EXPECT_FALSE(wake_threw);
  EXPECT_TRUE(a_woke);
  EXPECT_FALSE(park_threw);
  EXPECT_FALSE(wait_threw);
}

// A scheduler left by an exception unwinds its parked fibers; a fiber unwound while it waited
// on a condition variable must not stay registered there (a later notify would wake a fiber of
// a scheduler that is gone).
TEST(Tasks, AFiberUnwoundWhileWaitingLeavesTheConditionVariable) {
  struct BrokenReactor : Reactor {
    void wait(SteadyTime) override { throw std::runtime_error("reactor broke"); }
    void wake() override {}
  };
  std::mutex mu;
  CondVar cv;
  bool unwound = false;
  {
    Scheduler s;
    s.install_reactor(std::make_unique<BrokenReactor>());
    s.spawn([&] {
      struct Mark {
        bool& done;
        ~Mark() { done = true; }
      } mark{unwound};
      std::unique_lock lock(mu);
      cv.wait(lock, [] { return false; });
    });
    EXPECT_THROW(s.run(), std::runtime_error);
  }
  EXPECT_TRUE(unwound);
  cv.notify_all();
}

// Whatever a fiber's body throws ends that fiber alone and reaches whoever waits for it.
TEST(Tasks, AnythingAFiberThrowsReachesItsAwaiter) {
  auto out = run_interleaved<std::string>(
      {[] { return std::string("a"); }, []() -> std::string { throw 42; },
       [] { return std::string("c"); }},
      [](const std::string& cause) { return "failed: " + cause; });
  EXPECT_EQ(out, (std::vector<std::string>{"a", "failed: unknown exception", "c"}));

  Scheduler s;
  std::string seen;
  s.spawn([] { throw std::runtime_error("from the body"); },
          [&](std::exception_ptr e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              seen = x.what();
            }
          });
  s.run();
  EXPECT_EQ(seen, "from the body");
}

namespace {
// Frames with a buffer each, which the address sanitizer fences with poisoned bytes while the
// frame lives; a throw leaves them without their epilogues, and only the sanitizer's clean-up
// at the throw, over the stack it takes to be the current one, lifts the fences.
[[gnu::noinline]] int throw_from_deep(int depth) {
  char buf[200];  // frames of another size than format_deep's, so fences meet its buffers
  std::snprintf(buf, sizeof buf, "%d", depth);
  if (depth == 0) throw std::runtime_error(buf);
  return throw_from_deep(depth - 1) + buf[0];
}

[[gnu::noinline]] int format_deep(int depth) {
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "frame %d of the fiber that came after", depth);
  const int below = depth == 0 ? 0 : format_deep(depth - 1);
  return below + n + (buf[0] == 'f' ? 0 : 1000);  // the buffer outlives the call below
}
}  // namespace

// Under the address sanitizer a fiber's stack must be known to it as a stack of its own: a
// fiber that caught an exception thrown through deep frames would otherwise keep their fences
// in its stack, and be reported for writing its next buffers there ("stack-buffer-overflow" at
// an snprintf that cannot overflow), as would the next fiber given that memory.
TEST(Tasks, AFiberStackLeftByAnExceptionIsCleanForWhatRunsOnItNext) {
  for (int round = 0; round < 4; ++round) {
    int caught = 0, formatted = 0, formatted_next = 0;
    {
      Scheduler s;
      s.spawn([&] {
        try {
          throw_from_deep(200);
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "0";
        }
        formatted = format_deep(200);
      });
      s.run();
    }
    {
      Scheduler s;
      s.spawn([&] { formatted_next = format_deep(200); });
      s.run();
    }
    ASSERT_EQ(caught, 1);
    ASSERT_GT(formatted, 200 * 30);
    ASSERT_EQ(formatted_next, formatted);
  }
}

#ifndef NDEBUG
namespace {
bool holds_nothing() { return false; }
bool holds_what_must_not_wait() { return true; }
}  // namespace

// Only a build with asserts checks each park against what the thread holds (lib/pyhelp installs
// the Python thread state's test); scripts/checks/assertions.sh runs this suite to know that its
// build is such a build. A fiber that parks holding nothing waits as ever; one that parks holding
// what must not wait stops the process before it waits.
TEST(Assertions, AFiberThatParksHoldingWhatMustNotWaitStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto park_once = [](ParkCheck check) {
    set_park_check(check);
    Scheduler s;
    bool waited_to_the_deadline = false;
    s.spawn([&] { waited_to_the_deadline = !s.park(std::chrono::steady_clock::now() + 1ms); });
    s.run();
    set_park_check(nullptr);
    return waited_to_the_deadline;
  };
  EXPECT_TRUE(park_once(&holds_nothing));
  EXPECT_DEATH(park_once(&holds_what_must_not_wait), "a fiber parks holding what must not wait");
}
#endif
