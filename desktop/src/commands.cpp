// Native command dispatch, run events and the web-view log bridge.
#include <array>
#include <ctime>
#include <fstream>
#include <mutex>

#include "app_state.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "runtime_seam.h"
#include "settings/settings.h"

namespace veltrane::desktop {
namespace {

using nlohmann::json;
using quennet::Level;

constexpr std::string_view WEB_LOG_TAG = "WBV";
// The page's log plug-in command, and the test builds' report hook.
constexpr std::string_view LOG_COMMAND = "plugin:log|log";
constexpr std::string_view TEST_REPORT_COMMAND = "__test_report";

// Libraries whose own records stay out of the WBV stream (HTTP client, HTTP/2 layer and its
// readiness signalling, TLS, I/O loop, window system, diagnostic events).
constexpr std::array<std::string_view, 7> FILTERED_TARGETS = {
    "curl", "nghttp2", "eventfd", "openssl", "asio", "gdk", "glib"};

constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// A required text argument, or the argument error.
std::expected<std::string, std::string> required_text(const json& args, std::string_view command,
                                                      std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return std::unexpected(
        arg_error(command, key,
                  "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!it->is_string())
    return std::unexpected(arg_error(command, key, "invalid type: expected a string"));
  return it->get<std::string>();
}

// An optional text argument: absent or null is fine, anything but a string is not.
std::expected<void, std::string> optional_text(const json& args, std::string_view command,
                                               std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null() || it->is_string()) return {};
  return std::unexpected(arg_error(command, key, "invalid type: expected a string or null"));
}

void answer(const webview::ReplyPtr& reply, const std::expected<json, std::string>& result) {
  if (result)
    reply->resolve(*result);
  else
    reply->reject(result.error());
}

// Sign-in comes with the product API client; until then the page gets the error object it
// already handles.
json sign_in_unavailable() {
  return {{"kind", "unexpected"},
          {"status", nullptr},
          {"message", "Sign-in is not available in this build"}};
}

void frontend_ready(AppState& state) {
  dsk_log(Level::Trace, "Frontend signaled ready");
  state.tracker.mark_frontend_ready(*state.app);
  webview::Application* web = state.app->web();
  if (!web || !web->has_window("main")) return;
  if (auto shown = web->show_window("main"); !shown)
    dsk_log(Level::Error, "Failed to show window on frontend ready: " + shown.error());
  if (auto focused = web->focus_window("main"); !focused)
    dsk_log(Level::Error, "Failed to focus window on frontend ready: " + focused.error());
}

bool test_report(const webview::Invocation& inv) {
  std::string file = settings::test_override("TEST_REPORT_FILE");
  if (file.empty()) return false;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(file, std::ios::app);
  out << inv.args.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  out.flush();
  inv.reply->resolve(nullptr);
  return true;
}

bool page_log(const webview::Invocation& inv) {
  const json& a = inv.args;
  auto level_it = a.find("level");
  auto message_it = a.find("message");
  static constexpr std::array<std::string_view, 5> names = {"error", "warn", "info", "debug",
                                                            "trace"};
  std::optional<std::uint8_t> level;
  if (level_it != a.end() && level_it->is_string())
    for (std::uint8_t i = 0; i < names.size(); ++i)
      if (*level_it == names[i]) level = i;
  if (!level) {
    inv.reply->reject(
        arg_error(LOG_COMMAND, "level", "expected error, warn, info, debug or trace"));
    return true;
  }
  if (message_it == a.end() || !message_it->is_string()) {
    inv.reply->reject(arg_error(LOG_COMMAND, "message", "invalid type: expected a string"));
    return true;
  }
  std::string target = "webview";
  if (auto t = a.find("target"); t != a.end() && t->is_string()) target = t->get<std::string>();
  std::uint32_t line = 0;
  if (auto l = a.find("line"); l != a.end() && l->is_number_unsigned())
    line = l->get<std::uint32_t>();
  if (web_log_filter(*level, target))
    forward_web_log(
        *level, target, line,
        format_web_log_line(*level, target, message_it->get<std::string>(), std::time(nullptr)));
  inv.reply->resolve(nullptr);
  return true;
}

}  // namespace

bool request_shutdown(AppPtr app, const ShutdownHandles& handles, bool restart) {
  return shutdown_then(std::move(app), handles.server_slot, handles.shutting_down, restart,
                       [](ServerSlotPtr slot) { runtime_seam::shutdown_python(std::move(slot)); });
}

bool request_shutdown(AppState& state, bool restart) {
  return request_shutdown(state.app, state.shutdown, restart);
}

bool dispatch_command(AppState& state, webview::Invocation& inv) {
  const std::string& cmd = inv.command;
  const json& args = inv.args;
  AppPtr app = state.app;
  auto reply = inv.reply;

  // Synchronous commands: on the main thread, answered before returning.
  if (cmd == "restart_app") {
    (void)request_shutdown(state, true);
    reply->resolve(nullptr);
    return true;
  }
  if (cmd == "get_machine_id") {
    reply->resolve(MACHINE_ID_RECORD().machine_id);
    return true;
  }
  if (cmd == "get_machine_id_readable") {
    reply->resolve(MACHINE_ID_RECORD().machine_id_readable);
    return true;
  }
  if (cmd == "frontend_ready") {
    frontend_ready(state);
    reply->resolve(nullptr);
    return true;
  }
  if (cmd == "check_python_setup") {
    answer(reply, runtime_seam::check_python_setup(app));
    return true;
  }
  if (cmd == "start_python_server") {
    auto started = runtime_seam::start_python_server(app);
    if (started)
      reply->resolve(nullptr);
    else
      reply->reject(started.error());
    return true;
  }

  // Asynchronous commands: arguments are checked first, then the body runs as a task.
  if (cmd == "signup" || cmd == "check_email") {
    auto email = required_text(args, cmd, "email");
    if (!email) {
      reply->reject(email.error());
      return true;
    }
    if (cmd == "signup")
      for (auto key : {"name", "role", "roleDetail"})
        if (auto ok = optional_text(args, cmd, key); !ok) {
          reply->reject(ok.error());
          return true;
        }
    app->spawn([reply] { reply->reject(sign_in_unavailable()); });
    return true;
  }
  if (cmd == "setup_python_environment") {
    BootProgressTracker tracker = state.tracker;
    app->spawn([app, tracker, reply] {
      auto done = runtime_seam::setup_python_environment(app, tracker);
      if (done)
        reply->resolve(nullptr);
      else
        reply->reject(done.error());
    });
    return true;
  }
  if (cmd == "check_for_updates" || cmd == "download_and_install_update") {
    app->spawn([reply] {
      std::string key = settings::value(settings::Setting::UPDATER_PUBKEY);
      reply->reject(std::string("Failed to build updater: ") +
                    (key.empty() ? "no update-signing public key is configured"
                                 : "the update client is not part of this build"));
    });
    return true;
  }
  if (cmd == "posthog_initialize_machine") {
    // The analytics client comes with product analytics; the machine id answer stands already.
    app->spawn([reply] { reply->resolve(MACHINE_ID_RECORD().machine_id); });
    return true;
  }
  if (cmd == LOG_COMMAND) return page_log(inv);
  if (cmd == TEST_REPORT_COMMAND) return test_report(inv);
  return false;
}

void handle_run_event(AppState& state, const webview::RunEvent& event) {
  switch (event.kind) {
    case webview::RunEventKind::ExitRequested:
      if (request_shutdown(state, false)) {
        dsk_log(Level::Trace, "Exit requested; shutting down the service before exiting");
        event.prevent();
      }
      break;
    case webview::RunEventKind::Exit:
      if (!state.shutdown.shutting_down->exchange(true)) {
        runtime_seam::shutdown_python(state.shutdown.server_slot);
        dsk_log(Level::Trace, "Exit event; service shutdown triggered");
      }
      break;
  }
}

bool web_log_filter(std::uint8_t, std::string_view target) {
  for (auto name : FILTERED_TARGETS)
    if (target.starts_with(name)) return false;
  return true;
}

std::string format_web_log_line(std::uint8_t level, std::string_view target,
                                std::string_view message, std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return std::string(stamp) + "[" + std::string(target) + "][" +
         std::string(LEVEL_NAMES[std::min<std::uint8_t>(level, 4)]) + "] " + std::string(message);
}

void forward_web_log(std::uint8_t level, std::string_view target, std::uint32_t line,
                     std::string_view message) {
  quennet::write_log(WEB_LOG_TAG, quennet::level_from_u8(level), target, line, message, {},
                     quennet::ALL);
}

}  // namespace veltrane::desktop
