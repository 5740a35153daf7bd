// The application handle as the desktop's tasks see it: what they need of the web-view
// framework. lib/webview implements it over GTK/WebKitGTK; tests implement it directly.
// Every member may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::desktop {

// The application identifier: the framework names the data, cache and log directories after it.
inline constexpr std::string_view APP_IDENTIFIER = "com.veltrane.app";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts `event` with `payload_json` (a JSON text) to the page and to in-process
  // listeners. The error text says why it could not be delivered; callers usually ignore it.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                std::string payload_json) = 0;

  // The program's resource directory, or the framework's error text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // The XDG data directory joined with the identifier; "unknown path" when it cannot be named.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  // The XDG cache directory joined with the identifier.
  virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
  // The data directory's `logs` folder.
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;

  // Runs `task` on the framework's asynchronous runtime (it may block; it gets a thread).
  virtual void spawn(std::function<void()> task) = 0;

  // Asks the event loop to end; the process then exits with `code`. When the loop is gone
  // the process exits with `code` at once.
  virtual void exit(int code) = 0;
  // Ends this instance and starts the program again in its place; does not return.
  [[noreturn]] virtual void restart() = 0;
};
using AppPtr = std::shared_ptr<AppHandle>;

// The application directories as the framework resolves them from the environment.
struct AppDirs {
  std::expected<std::filesystem::path, std::string> data;
  std::expected<std::filesystem::path, std::string> cache;
  std::expected<std::filesystem::path, std::string> log;
};

// XDG_DATA_HOME / XDG_CACHE_HOME when absolute, else $HOME/.local/share / $HOME/.cache (HOME
// when set and not empty, else the password database), each joined with `identifier`.
AppDirs resolve_app_dirs(std::string_view identifier = APP_IDENTIFIER);

// The user's home directory: HOME when set and not empty, else the password database entry.
std::expected<std::filesystem::path, std::string> home_dir();

}  // namespace veltrane::desktop
