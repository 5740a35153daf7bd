// What the embedded Python runtime needs of the desktop application around it. The desktop
// program implements these small interfaces over its own application handle and start-up
// progress tracker; tests and the runtime harness implement them directly.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace veltrane::runtime {

// The application handle as the runtime sees it: where the program's resources are, and the
// application data directory (the user's XDG data directory joined with the identifier).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The program's resource directory, or the framework's error text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // The application data directory, or the framework's error text ("unknown path").
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};
using AppPtr = std::shared_ptr<AppHandle>;

// The start-up progress tracker as the runtime sees it. Neither call fails towards its caller.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void set_progress(float value) = 0;
  virtual void emit_server_ready() = 0;
};
using ProgressPtr = std::shared_ptr<ProgressSink>;

// The application data directory as every runtime operation resolves it:
// "Failed to get app data directory: {}" when the framework cannot name it.
std::expected<std::filesystem::path, std::string> get_app_data_dir(const AppHandle& app);

// The user's XDG data directory joined with `identifier`: XDG_DATA_HOME when it is set and
// absolute, else $HOME/.local/share; "unknown path" when neither can be had. Offered for the
// application handles that have no path resolver of their own (tests, the harness).
std::expected<std::filesystem::path, std::string> xdg_app_data_dir(const std::string& identifier);

}  // namespace veltrane::runtime
