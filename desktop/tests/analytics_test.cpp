#include "analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_helpers.h"

namespace veltrane::desktop {
namespace {

// Each test runs in a process of its own, so the process's client is this test's.
TEST(AnalyticsReports, AFailedCaptureWarnsOnceAndTheCallerGoesOn) {
  auto& log = testing::records();
  init_analytics("phc_test", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  ASSERT_TRUE(analytics_client());
  capture_boot_issue("python_setup", "wheel_not_found");
  capture_server_stop("python_thread_exit");
  std::vector<std::string> warnings;
  for (const auto& r : log.rows)
    if (r["lvl"] == "W") warnings.push_back(r["msg"]);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[0].starts_with("[POSTHOG] Failed to capture boot issue: analytics capture "
                              "failed: "))
      << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[POSTHOG] Failed to capture server stop: ")) << warnings[1];
}

TEST(AnalyticsReports, WithoutAKeyNothingIsSentAndTheCommandStillAnswers) {
  init_analytics("", "http://127.0.0.1:1");
  EXPECT_FALSE(analytics_client());
  capture_boot_issue("python_setup", "x");  // no client: returns at once
  auto props = app_props();
  EXPECT_EQ(props.size(), 3u);
  EXPECT_EQ(props["os"], "linux");
  EXPECT_EQ(props["arch"], "x86_64");
}

}  // namespace
}  // namespace veltrane::desktop
