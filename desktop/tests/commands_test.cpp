#include <gtest/gtest.h>

#include "app_state.h"

namespace veltrane::desktop {
namespace {

TEST(WebLogBridge, FormatsThePluginLineInUtc) {
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(format_web_log_line(2, "webview", "hello", 1772600767),
            "[2026-03-04][05:06:07][webview][INFO] hello");
  EXPECT_EQ(format_web_log_line(0, "t", "x", 0), "[1970-01-01][00:00:00][t][ERROR] x");
  EXPECT_EQ(format_web_log_line(4, "t", "x", 0), "[1970-01-01][00:00:00][t][TRACE] x");
}

TEST(WebLogBridge, DropsLibraryTargetsByPrefixOnly) {
  struct Case {
    std::string_view target;
    bool kept;
  } cases[] = {{"webview", true},  {"curl", false},      {"curl::multi", false},
               {"my::curl", true}, {"openssl_x", false}, {"page", true},
               {"asio", false},    {"glib", false},      {"nghttp2", false}};
  for (const auto& c : cases) EXPECT_EQ(web_log_filter(2, c.target), c.kept) << c.target;
}

}  // namespace
}  // namespace veltrane::desktop
