// The desktop program's application: the web-view framework's application behind the
// application-handle interface, the managed state, and the handlers run() registers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "command_table.h"
#include "desktop_core/app_handle.h"
#include "desktop_core/boot_progress.h"
#include "desktop_core/shutdown.h"
#include "webview/webview.h"

namespace veltrane::desktop {

// The application handle over the web-view framework.
class DesktopApp : public AppHandle {
 public:
  void attach(std::shared_ptr<webview::Application> web) { web_ = std::move(web); }
  webview::Application* web() const { return web_.get(); }

  std::expected<void, std::string> emit(std::string_view event, std::string payload) override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  void spawn(std::function<void()> task) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;

 private:
  std::shared_ptr<webview::Application> web_;
};

// Values the setup step captures from run().
struct SetupValues {
  std::string product_api_base;
  std::string payments_key;
  std::string analytics_key;
  std::uint16_t port = 0;
};

struct AppState {
  std::shared_ptr<DesktopApp> app = std::make_shared<DesktopApp>();
  BootProgressTracker tracker = BootProgressTracker::create();
  ShutdownHandles shutdown;
  SetupValues setup;
  CommandTable commands;
};

// The page's commands through the state's table. False when the name is not in it.
bool dispatch_command(AppState& state, webview::Invocation& invocation);
void handle_run_event(AppState& state, const webview::RunEvent& event);

// The web-view log bridge: records of the page's log plug-in become WBV records.
bool web_log_filter(std::uint8_t level, std::string_view target);
void forward_web_log(std::uint8_t level, std::string_view target, std::uint32_t line,
                     std::string_view message);
// What of a page record is written: its message and its target are cut to these sizes of ours,
// with a marker that says so and how long the page's text was, so that a page's record never
// makes the log hold more than a bounded line however long the page's text is.
inline constexpr std::size_t MAX_PAGE_RECORD_BYTES = 64u << 10;
inline constexpr std::size_t MAX_PAGE_TARGET_BYTES = 1u << 10;
std::string cut_page_record(std::string text, std::size_t max_bytes);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", date and time in UTC.
std::string format_web_log_line(std::uint8_t level, std::string_view target,
                                std::string_view message, std::int64_t unix_seconds);

// The one-time setup: directories, identity, client fields, page configuration, signal
// tasks, boot task and the hidden main window.
std::expected<void, std::string> setup_app(AppState& state);

// Recording SIGTERM, SIGINT and SIGHUP handlers: the program's preinit function, before any
// library's constructor, also after a re-exec.
void record_early_signals();
// Raises the soft limit of open files to the hard limit, as browsers do: a batch of model
// requests holds a socket per request, far past the usual soft limit of 1,024. Only the program
// does this; the Python modules leave the limits of the process that imports them alone.
void raise_open_files_limit();
// The last signal the recorder saw, 0 for none.
int recorded_signal();
// The SIGTERM and SIGINT tasks on the asynchronous runtime; a signal recorded before them
// starts the shutdown at once.
void install_signal_handlers(AppPtr app, ShutdownHandles handles);

// shutdown_then with the runtime's service shutdown.
bool request_shutdown(AppState& state, bool restart);
bool request_shutdown(AppPtr app, const ShutdownHandles& handles, bool restart);

// The program entry; never returns.
[[noreturn]] void run(int argc, char** argv);
// Ends the process: the buffers and the exit work registered with at_quick_exit (the log
// writer's and the sinks' drains) run, but no destructor of a process-wide object and no
// library's exit handler, as the boot, set-up, service and report threads may still run.
[[noreturn]] void end_process(int code);

}  // namespace veltrane::desktop
