// How the web view draws on a machine with no GPU.
//
// Without a DRM device every OpenGL path ends in Mesa's software rasterizer, which
// emulates a GPU on the CPU. WebKitGTK still brings GL up in this process on such a machine:
// GDK probes GLX for its visuals when it opens the display, WebKit asks EGL whether it can
// import DMA-BUF frames, and it asks EGL again for the GPU's render node before it starts a
// web process. Each of these loads the software rasterizer (and its LLVM) only to learn that
// there is no GPU, some 50 MB of this process's memory. WebKit's own CPU drawing path gives
// the same pixels without any of it, and it is faster than a GPU emulated on the CPU.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/no_destructor.h"
#include "procenv/procenv.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

constexpr const char* DRI_DIRECTORY = "/dev/dri";
// The kernel's DRM nodes of a GPU: the primary node and the render node.
constexpr std::string_view DRM_NODE_PREFIXES[] = {"card", "renderD"};

// Any of these in the environment is the user's choice of how WebKit draws; the program then
// leaves every knob alone.
constexpr const char* USER_RENDERING_CHOICES[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",  "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_WEB_RENDER_DEVICE_FILE",   "WEBKIT_FORCE_COMPOSITING_MODE",
    "WEBKIT_DISABLE_COMPOSITING_MODE",
};

// WebKit takes this variable as the render node when it is set and then does not ask EGL. On
// a machine without DRM devices no path names a device, so this one means what EGL would
// have answered: none.
constexpr const char* NO_RENDER_NODE = "none";

// What this process added to the environment, taken out again before a restart so the next
// instance chooses from the environment the user gave.
std::vector<std::string>& added_variables() {
  // A restart on another thread may read it while the process exits.
  static base::NoDestructor<std::vector<std::string>> names;
  return *names;
}

void set_unless_given(const char* name, const char* value) {
  if (procenv::get(name)) return;
  if (procenv::set(name, value, false)) added_variables().emplace_back(name);
}

}  // namespace

bool has_drm_device(const std::filesystem::path& dri_directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (std::string_view prefix : DRM_NODE_PREFIXES)
      if (name.starts_with(prefix)) return true;
  }
  return false;
}

RenderingChoice choose_rendering(const std::filesystem::path& dri_directory) {
  for (const char* name : USER_RENDERING_CHOICES)
    if (procenv::get(name)) return RenderingChoice::AsConfigured;
  return has_drm_device(dri_directory) ? RenderingChoice::AsConfigured : RenderingChoice::Software;
}

RenderingChoice prepare_rendering(const std::filesystem::path& dri_directory) {
  RenderingChoice choice = choose_rendering(dri_directory);
  if (choice == RenderingChoice::Software) {
    set_unless_given("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set_unless_given("WEBKIT_WEB_RENDER_DEVICE_FILE", NO_RENDER_NODE);
    // GDK's GL is only ever the software rasterizer here, and nothing in this program draws
    // with it once WebKit draws on the CPU.
    set_unless_given("GDK_GL", "disable");
  }
  return choice;
}

RenderingChoice prepare_rendering() {
  // Once: a second call would take the variables the first one set for the user's own choice.
  static const RenderingChoice choice = prepare_rendering(DRI_DIRECTORY);
  return choice;
}

std::vector<std::string> restart_environment() {
  std::vector<std::string> env = procenv::snapshot();
  std::erase_if(env, [](const std::string& entry) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::ranges::find(added_variables(), name) != added_variables().end();
  });
  return env;
}

}  // namespace veltrane::webview
