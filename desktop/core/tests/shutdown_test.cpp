/*
 * Tests the shutdown path: shutdown_then lets one request through the shared shutting_down flag,
 * runs the given stop callback with the server slot, then exits or restarts the application.
 * FakeApp records the exit or restart, and the tests wait for that record before checking results.
 * The last test covers joining a ServiceThread taken out of its slot.
 */
#include "desktop_core/shutdown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_app.h"

namespace veltrane::desktop {
namespace {

using testing::FakeApp;

TEST(ShutdownThen, OnlyTheFirstOfManyConcurrentRequestsStartsThePath) {
  auto app = std::make_shared<FakeApp>();
  ShutdownHandles handles;
  std::atomic<int> stops{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      // Odd callers ask for a restart and even ones for an exit, so the two kinds of request
      // compete for the same flag.
      bool restart = i % 2 == 1;
      if (shutdown_then(app, handles.server_slot, handles.shutting_down, restart,
                        [&](ServerSlotPtr) { ++stops; }))
        ++started;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  // Joining the callers does not prove that the accepted path has finished, so wait for its
  // recorded end.
  ASSERT_TRUE(
      app->wait_until([&] { return app->exits_locked().size() + app->restarts_locked() > 0; }));
  // Leaves time for a wrongly started second path to show up in the counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(app->exits().size() + app->restarts(), 1u);
  EXPECT_TRUE(handles.shutting_down->load());
}

TEST(ShutdownThen, StopsTheServiceBeforeExitOrRestart) {
  for (bool restart : {false, true}) {
    auto app = std::make_shared<FakeApp>();
    ShutdownHandles handles;
    // Starts as true so that a stop callback that never runs fails the test as well.
    bool exited_before_stop = true;
    ServerSlotPtr seen;
    ASSERT_TRUE(shutdown_then(app, handles.server_slot, handles.shutting_down, restart,
                              [&](ServerSlotPtr slot) {
                                exited_before_stop = !app->exits().empty() || app->restarts() > 0;
                                seen = slot;
                              }));
    // The callback writes to locals of this iteration, so they are read only once the exit or
    // restart that follows it is recorded.
    ASSERT_TRUE(app->wait_until(
        [&] { return !app->exits_locked().empty() || app->restarts_locked() > 0; }));
    EXPECT_FALSE(exited_before_stop);
    EXPECT_EQ(seen, handles.server_slot);
    if (restart) {
      EXPECT_EQ(app->restarts(), 1);
      EXPECT_TRUE(app->exits().empty());
    } else {
      EXPECT_EQ(app->exits(), std::vector<int>{0});
    }
    // A request after the path started changes nothing.
    EXPECT_FALSE(shutdown_then(app, handles.server_slot, handles.shutting_down, !restart, {}));
  }
}

TEST(ServiceThread, JoinReportsAbnormalEndAndDroppedHandleDetaches) {
  // This shared pointer keeps the state alive past the join, as the thread receives only a raw
  // pointer to it.
  auto state = std::make_shared<ServiceThread::State>();
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  auto* s = static_cast<ServiceThread::State*>(arg);
                  s->abnormal = true;
                  s->finished = true;
                  return nullptr;
                },
                state.get()),
            0);
  ServerSlot slot;
  slot.handle.emplace(thread, state);
  ServiceThread taken = std::move(*slot.handle);
  // Moving out of an optional leaves it engaged, so the slot is emptied explicitly; the thread
  // must remain joinable through taken.
  slot.handle.reset();
  EXPECT_EQ(taken.join(), ServiceThread::JoinResult::Abnormal);
  EXPECT_TRUE(taken.is_finished());
}

}  // namespace
}  // namespace veltrane::desktop
