/*
 * Exercises BootProgressTracker against a FakeApp that records emitted events in order. Reports
 * made before mark_frontend_ready are held and flushed by it; later ones go out directly. The last
 * test runs reporting and marking on two threads to check that the handover loses nothing.
 */
#include "desktop_core/boot_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_app.h"

namespace veltrane::desktop {
namespace {

using testing::FakeApp;
using Events = std::vector<std::pair<std::string, std::string>>;

TEST(BootProgressTracker, ClampsAndWritesShortestFloatText) {
  // Values outside 0 to 1 are clamped, so 1.5 is sent as "1" and -0.2 as "0". NaN has no JSON
  // number and becomes "null".
  struct Case {
    float in;
    const char* payload;
  } cases[] = {{1.5f, "1"},     {-0.2f, "0"}, {NAN, "null"}, {0.2f, "0.2"},
               {0.05f, "0.05"}, {1.0f, "1"},  {0.0f, "0"}};
  for (const auto& c : cases) {
    FakeApp app;
    BootProgressTracker tracker;
    // Marking first makes the report go straight out, so the single recorded event is the
    // formatted value.
    tracker.mark_frontend_ready(app);
    tracker.set_progress(app, c.in);
    EXPECT_EQ(app.events(), (Events{{"boot-progress", c.payload}})) << c.in;
  }
}

TEST(BootProgressTracker, HoldsOnlyLatestValueThenReadinessUntilFrontendReady) {
  FakeApp app;
  BootProgressTracker tracker;
  auto shared = tracker;  // the boot task's copy sees the same state
  shared.set_progress(app, 0.05f);
  shared.set_progress(app, 0.15f);
  shared.set_progress(app, 1.0f);
  shared.emit_server_ready(app);
  EXPECT_TRUE(app.events().empty());
  // Each held value replaces the one before: 0.05 and 0.15 are gone and only 1.0 remains.
  EXPECT_EQ(tracker.pending_progress(), 1.0f);

  tracker.mark_frontend_ready(app);
  // The flush sends progress before readiness, so the page sees the bar complete before it is told
  // the server is ready.
  EXPECT_EQ(app.events(), (Events{{"boot-progress", "1"}, {"server-ready", "null"}}));
  EXPECT_FALSE(tracker.pending_progress().has_value());
  EXPECT_TRUE(tracker.pending_server_ready());  // the flag is not cleared

  // Ready now: reports go straight through; a second mark sends nothing at all.
  shared.set_progress(app, 0.5f);
  shared.emit_server_ready(app);
  tracker.mark_frontend_ready(app);
  EXPECT_EQ(app.events(), (Events{{"boot-progress", "1"},
                                  {"server-ready", "null"},
                                  {"boot-progress", "0.5"},
                                  {"server-ready", "null"}}));
}

TEST(BootProgressTracker, ReadyBeforeAnyReportFlushesNothing) {
  FakeApp app;
  BootProgressTracker tracker;
  tracker.mark_frontend_ready(app);
  EXPECT_TRUE(app.events().empty());
  tracker.set_progress(app, 0.3f);
  EXPECT_EQ(app.events(), (Events{{"boot-progress", "0.3"}}));
  EXPECT_FLOAT_EQ(tracker.progress(), 0.3f);
}

// Reports racing the page's mark must each be sent or flushed, never left held.
TEST(BootProgressTracker, NothingStaysHeldWhenReportsRaceTheMark) {
  // Many rounds let the mark fall at different points among the reporter's 21 calls.
  for (int round = 0; round < 200; ++round) {
    FakeApp app;
    BootProgressTracker tracker;
    std::thread reporter([&] {
      for (int i = 1; i <= 20; ++i) tracker.set_progress(app, i / 20.0f);
      tracker.emit_server_ready(app);
    });
    tracker.mark_frontend_ready(app);
    // After the join both the mark and all reports have returned, so anything still held now would
    // stay held.
    reporter.join();
    auto events = app.events();
    ASSERT_FALSE(events.empty());
    // Readiness is the reporter's last call, so it must come last whether sent directly or by the
    // flush.
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"server-ready", "null"}));
    ASSERT_GE(events.size(), 2u);
    // The final progress is 20 / 20.0f = 1, which must come just before readiness; earlier values
    // may have been overwritten while held.
    EXPECT_EQ(events[events.size() - 2].second, "1");
    EXPECT_FALSE(tracker.pending_progress().has_value());
  }
}

}  // namespace
}  // namespace veltrane::desktop
