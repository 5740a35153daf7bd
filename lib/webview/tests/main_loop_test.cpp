// The main-loop hand-over with a real GTK display (run under xvfb-run): an exit request and
// the work posted from another thread before the loop starts wait for it, and then run on the
// thread that runs the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

TEST(MainLoop, WorkFromOtherThreadsBeforeTheLoopRunsOnTheLoopsThread) {
  std::vector<std::pair<RunEventKind, std::thread::id>> events;
  std::atomic<bool> loop_started{false};
  AppOptions options;
  options.on_run_event = [&](const RunEvent& e) {
    events.emplace_back(e.kind, std::this_thread::get_id());
  };
  std::vector<char*> no_args = {nullptr};
  auto app = Application::create(std::move(options), 0, no_args.data());
  if (!app && app.error() == "cannot open display") GTEST_SKIP() << "no display";
  ASSERT_TRUE(app) << app.error();
  std::thread::id posted_on;
  std::thread early([&] {
    (*app)->post([&] {
      loop_started = true;
      posted_on = std::this_thread::get_id();
    });
    (*app)->exit(7);  // as an early SIGTERM's shutdown thread does
  });
  early.join();
  // Nothing ran on the other thread, and nothing runs before the loop does.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(loop_started);
  EXPECT_EQ((*app)->run(), 7);
  EXPECT_EQ(posted_on, std::this_thread::get_id());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::pair(RunEventKind::ExitRequested, std::this_thread::get_id()));
  EXPECT_EQ(events[1], std::pair(RunEventKind::Exit, std::this_thread::get_id()));
}

}  // namespace
}  // namespace veltrane::webview
