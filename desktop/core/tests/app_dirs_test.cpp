/*
 * Checks how resolve_app_dirs derives the data, cache and log folders from HOME and the two XDG
 * variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "desktop_core/app_handle.h"
#include "test_support.h"

namespace veltrane::desktop {
namespace {

using testing::EnvVar;

TEST(ResolveAppDirs, XdgWhenAbsoluteElseHome) {
  // A null unsets the variable. Relative and empty values count as absent too: "relative" still
  // gives /h/.local/share/com.veltrane.app.
  struct Case {
    const char* data_home;
    const char* cache_home;
    const char* data;
    const char* cache;
  } cases[] = {
      {"/x/data", "/x/cache", "/x/data/com.veltrane.app", "/x/cache/com.veltrane.app"},
      {nullptr, nullptr, "/h/.local/share/com.veltrane.app", "/h/.cache/com.veltrane.app"},
      {"relative", "", "/h/.local/share/com.veltrane.app", "/h/.cache/com.veltrane.app"},
  };
  EnvVar home("HOME", "/h");
  for (const auto& c : cases) {
    // Declared inside the loop so each case's values are undone before the next case starts.
    EnvVar d("XDG_DATA_HOME", c.data_home);
    EnvVar k("XDG_CACHE_HOME", c.cache_home);
    AppDirs dirs = resolve_app_dirs();
    ASSERT_TRUE(dirs.data && dirs.cache && dirs.log);
    EXPECT_EQ(*dirs.data, c.data);
    EXPECT_EQ(*dirs.cache, c.cache);
    EXPECT_EQ(*dirs.log, std::filesystem::path(c.data) / "logs");
  }
}

}  // namespace
}  // namespace veltrane::desktop
