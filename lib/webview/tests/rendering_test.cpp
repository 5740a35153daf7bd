#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

namespace fs = std::filesystem;

constexpr const char* VARIABLES[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",  "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_WEB_RENDER_DEVICE_FILE",   "WEBKIT_FORCE_COMPOSITING_MODE",
    "WEBKIT_DISABLE_COMPOSITING_MODE", "GDK_GL",
};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Each test starts with none of the rendering variables set and leaves the process's own.
class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : VARIABLES) {
      saved_[name] = env(name);
      ::unsetenv(name);
    }
    dri_ = fs::temp_directory_path() / ("webview-dri-" + std::to_string(::getpid()));
    fs::remove_all(dri_);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(dri_);
  }
  void with_nodes(std::initializer_list<const char*> names) {
    fs::create_directories(dri_);
    for (const char* name : names) std::ofstream(dri_ / name).put('\0');
  }

  fs::path dri_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Rendering, DrawsOnTheCpuOnlyWhereNoDrmDeviceExists) {
  struct Case {
    std::initializer_list<const char*> nodes;
    bool directory;
    RenderingChoice expected;
  } cases[] = {
      {{}, false, RenderingChoice::Software},
      {{}, true, RenderingChoice::Software},
      {{"by-path"}, true, RenderingChoice::Software},
      {{"renderD128"}, true, RenderingChoice::AsConfigured},
      {{"card0"}, true, RenderingChoice::AsConfigured},
      {{"card1", "renderD129"}, true, RenderingChoice::AsConfigured},
  };
  for (const auto& c : cases) {
    fs::remove_all(dri_);
    if (c.directory) with_nodes(c.nodes);
    EXPECT_EQ(choose_rendering(dri_), c.expected) << c.nodes.size() << " nodes";
  }
}

TEST_F(Rendering, SoftwareChoiceSetsTheKnobsAndKeepsWhatTheUserGave) {
  ::setenv("GDK_GL", "always", 1);
  EXPECT_EQ(prepare_rendering(dri_), RenderingChoice::Software);
  EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_TRUE(env("WEBKIT_WEB_RENDER_DEVICE_FILE").has_value());
  EXPECT_EQ(env("GDK_GL"), "always");

  // A restart chooses again from what the user gave: its environment leaves out what was added.
  std::vector<std::string> next = restart_environment();
  auto has = [&](std::string_view entry) { return std::ranges::find(next, entry) != next.end(); };
  EXPECT_FALSE(has("WEBKIT_DISABLE_DMABUF_RENDERER=1"));
  EXPECT_FALSE(has("WEBKIT_WEB_RENDER_DEVICE_FILE=none"));
  EXPECT_TRUE(has("GDK_GL=always"));
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");
  EXPECT_EQ(choose_rendering(dri_), RenderingChoice::Software);
}

TEST_F(Rendering, AUserRenderingChoiceOrAGpuLeavesTheEnvironmentAlone) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  EXPECT_EQ(prepare_rendering(dri_), RenderingChoice::AsConfigured);
  EXPECT_EQ(env("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  EXPECT_FALSE(env("WEBKIT_WEB_RENDER_DEVICE_FILE").has_value());
  EXPECT_FALSE(env("GDK_GL").has_value());

  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  with_nodes({"renderD128"});
  EXPECT_EQ(prepare_rendering(dri_), RenderingChoice::AsConfigured);
  for (const char* name : VARIABLES) EXPECT_FALSE(env(name).has_value()) << name;
}

}  // namespace
}  // namespace veltrane::webview
