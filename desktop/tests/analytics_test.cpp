#include "analytics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/machine_id.h"
#include "test_helpers.h"

namespace veltrane::desktop {
namespace {

// The messages of the DSK records at `level` ("W", "T") written since `mark`.
std::vector<std::string> messages_since(std::size_t mark, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& r : testing::records().since(mark))
    if (r["lvl"] == level) out.push_back(r["msg"]);
  return out;
}

// Each test makes its own reports: the process's are made once at start-up and kept, so a
// test that went through them would see whichever client an earlier test left there.
TEST(AnalyticsReports, AFailedCaptureWarnsOnceAndTheCallerGoesOn) {
  const std::size_t mark = testing::records().mark();
  AnalyticsReports reports("phc_test", "http://127.0.0.1:" + std::to_string(testing::closed_port()),
                           tasks::CancelToken{});
  ASSERT_TRUE(reports.client());
  reports.boot_issue("python_setup", "wheel_not_found");
  reports.server_stop("python_thread_exit");
  auto warnings = messages_since(mark, "W");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[0].starts_with("[POSTHOG] Failed to capture boot issue: analytics capture "
                              "failed: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[POSTHOG] Failed to capture server stop: ")) << warnings[1];
}

TEST(AnalyticsReports, WithoutAKeyNothingIsSentAndTheCommandStillAnswers) {
  const std::size_t mark = testing::records().mark();
  AnalyticsReports reports("", "http://127.0.0.1:1", tasks::CancelToken{});
  EXPECT_FALSE(reports.client());
  reports.boot_issue("python_setup", "x");  // no client: returns at once
  auto launched = reports.launched();
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(*launched, MACHINE_ID_RECORD().machine_id);
  EXPECT_TRUE(messages_since(mark, "W").empty());
  auto traces = messages_since(mark, "T");
  EXPECT_NE(
      std::find(traces.begin(), traces.end(), "No PostHog API key configured, telemetry disabled"),
      traces.end());
  auto props = app_props();
  EXPECT_EQ(props.size(), 3u);
  EXPECT_EQ(props["os"], "linux");
  EXPECT_EQ(props["arch"], "x86_64");
}

}  // namespace
}  // namespace veltrane::desktop
