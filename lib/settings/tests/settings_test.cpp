/*
 * Checks how environment overrides, the build type and the URL rule behave in a non-production
 * build. The tests change the process-wide environment and unset each variable at the end, because
 * a leftover would reach later tests in the same process. The URL and time limit tests run tables
 * of cases and print the input that failed.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

using namespace veltrane::settings;

TEST(Settings, OverrideReplacesValueOutsideProduction) {
  ASSERT_FALSE(is_production());  // tests are built with a non-production build type
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(value(Setting::INGEST_URL), "http://127.0.0.1:9/x");
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", "", 1);
  // Set but empty differs from unset: the empty text replaces the built-in value.
  EXPECT_EQ(value(Setting::INGEST_URL), "");
  ::unsetenv("VELTRANE_OVERRIDE_INGEST_URL");
  EXPECT_EQ(value(Setting::INGEST_URL), built_in(Setting::INGEST_URL));
}

TEST(Settings, BuildTypeIsNeverOverridden) {
  ::setenv("VELTRANE_OVERRIDE_BUILD_TYPE", "prod-release", 1);
  // Stays false because the build type is read from the built-in table, not through value().
  EXPECT_FALSE(is_production());
  ::unsetenv("VELTRANE_OVERRIDE_BUILD_TYPE");
  EXPECT_TRUE(is_production_build_type("prod-local"));
  EXPECT_FALSE(is_production_build_type("dev"));
}

TEST(Settings, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (auto c : {Case{"https://api.example.com", true}, Case{"http://127.0.0.1:8080/a", true},
                 Case{"http://localhost/", true}, Case{"http://[::1]:9/", true},
                 Case{"http://example.com", false}, Case{"http://127.0.0.1.evil.com/", false},
                 Case{"http://user@evil.com", false}, Case{"ftp://127.0.0.1", false},
                 Case{"https://", false}}) {
    EXPECT_EQ(url_allowed(c.url), c.ok) << c.url;
  }
}

// The transfer limit test setting only ever shortens a limit, and only when it is a whole
// number of milliseconds above zero; a transfer without a limit keeps none.
TEST(Settings, TheTransferLimitSettingShortensLimitsOnly) {
  using std::chrono::milliseconds;
  const milliseconds hour{3'600'000};
  struct Case {
    const char* value;
    std::optional<milliseconds> read;
  };
  // "12x" stops the parser at the x, and the twenty-digit number overflows long long and sets
  // errno; both count as no override, so the hour stands.
  for (auto c : {Case{"300", milliseconds(300)}, Case{"0", std::nullopt}, Case{"-5", std::nullopt},
                 Case{"12x", std::nullopt}, Case{"", std::nullopt},
                 Case{"99999999999999999999", std::nullopt}}) {
    ::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", c.value, 1);
    EXPECT_EQ(test_override_ms("TRANSFER_TIME_LIMIT_MS"), c.read) << c.value;
    EXPECT_EQ(transfer_time_limit(hour), c.read.value_or(hour)) << c.value;
  }
  ::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "300", 1);
  // With 300 ms in force, a limit of 100 ms is already shorter and stays.
  EXPECT_EQ(transfer_time_limit(milliseconds(100)), milliseconds(100));
  EXPECT_EQ(transfer_time_limit(milliseconds(0)), milliseconds(0));
  ::unsetenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS");
  EXPECT_EQ(transfer_time_limit(hour), hour);
}
