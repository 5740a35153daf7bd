#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace veltrane::settings;

TEST(Settings, OverrideReplacesValueOutsideProduction) {
  ASSERT_FALSE(is_production());  // tests are built with a non-production build type
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(value(Setting::INGEST_URL), "http://127.0.0.1:9/x");
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", "", 1);
  EXPECT_EQ(value(Setting::INGEST_URL), "");
  ::unsetenv("VELTRANE_OVERRIDE_INGEST_URL");
  EXPECT_EQ(value(Setting::INGEST_URL), built_in(Setting::INGEST_URL));
}

TEST(Settings, BuildTypeIsNeverOverridden) {
  ::setenv("VELTRANE_OVERRIDE_BUILD_TYPE", "prod-release", 1);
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
