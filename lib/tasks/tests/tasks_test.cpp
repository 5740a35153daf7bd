#include "tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace veltrane::tasks;
using namespace std::chrono_literals;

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
  BlockingPool pool;
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 32; ++i)
    jobs.push_back([i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 - 3 * i));
      return i;
    });
  auto start = std::chrono::steady_clock::now();
  auto out = run_all(pool, std::move(jobs));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not 32 sleeps in a row
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], i);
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
    std::this_thread::sleep_for(20ms);  // arrival order 0, 1, 2, 3
  }
  give_up.cancel();
  std::this_thread::sleep_for(100ms);
  m.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

TEST(Tasks, TimersFireOrAreCancelled) {
  Runtime rt(2);
  std::atomic<int> fired{0};
  CancelToken c;
  rt.post_after(10ms, [&] { fired += 1; });
  rt.post_after(50ms, [&] { fired += 10; }, c);
  c.cancel();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired, 1);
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
