// What this build's type means for the run, checked in the build itself: the development build
// the test command runs, and the production build its check compiles (scripts/checks/prod-build.sh
// names the type it configured in VELTRANE_TEST_BUILD_TYPE). Production takes no override and
// serves on 8742; every other type takes the test overrides and serves on 8743.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/build_stamp.h"
#include "settings/settings.h"

namespace veltrane::desktop {
namespace {

TEST(BuildType, PortAndOverridesFollowTheBuiltInType) {
  if (const char* expected = std::getenv("VELTRANE_TEST_BUILD_TYPE")) {
    ASSERT_EQ(settings::build_type(), expected);
  }
  ::setenv("VELTRANE_OVERRIDE_SERVICE_PORT", "4321", 1);
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", "http://127.0.0.1:9/ingest", 1);
  ::setenv("VELTRANE_OVERRIDE_LOG_POLICY", "file", 1);
  ::setenv("VELTRANE_OVERRIDE_BUILD_TYPE", "dev", 1);
  const bool production = settings::is_production_build_type(settings::build_type());
  EXPECT_EQ(settings::is_production(), production);
  EXPECT_EQ(BUILD_STAMP().is_production(), production);
  EXPECT_EQ(BUILD_STAMP().server_port(), production ? PRODUCTION_PORT : DEVELOPMENT_PORT);
  if (production) {
    EXPECT_EQ(service_port(), 8742);
    EXPECT_EQ(settings::value(settings::Setting::INGEST_URL),
              settings::built_in(settings::Setting::INGEST_URL));
    EXPECT_EQ(settings::test_override("LOG_POLICY"), "");
  } else {
    EXPECT_EQ(service_port(), 4321);
    EXPECT_EQ(settings::value(settings::Setting::INGEST_URL), "http://127.0.0.1:9/ingest");
    EXPECT_EQ(settings::test_override("LOG_POLICY"), "file");
    ::unsetenv("VELTRANE_OVERRIDE_SERVICE_PORT");
    EXPECT_EQ(service_port(), 8743);
  }
  EXPECT_EQ(settings::value(settings::Setting::BUILD_TYPE), settings::build_type());
  for (const char* name : {"VELTRANE_OVERRIDE_SERVICE_PORT", "VELTRANE_OVERRIDE_INGEST_URL",
                           "VELTRANE_OVERRIDE_LOG_POLICY", "VELTRANE_OVERRIDE_BUILD_TYPE"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace veltrane::desktop
