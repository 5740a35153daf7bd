// Native command dispatch, run events and the web-view log bridge.
#include <array>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>

#include "analytics.h"
#include "app_state.h"
#include "base/no_destructor.h"
#include "deep_link.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "plugins/page_bytes.h"
#include "plugins/plugins.h"
#include "quennet/writer.h"
#include "runtime_seam.h"
#include "settings/settings.h"
#include "signin.h"
#include "tasks/tasks.h"
#include "tasks/thread_start.h"
#include "updater.h"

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

void answer(const webview::ReplyPtr& reply,
            const std::expected<nlohmann::ordered_json, std::string>& result) {
  if (result)
    reply->resolve_ordered(*result);
  else
    reply->reject(result.error());
}

void frontend_ready(AppState& state) {
  dsk_log(Level::Trace, "Frontend signaled ready");
  state.tracker.mark_frontend_ready(*state.app);
  // Links that later launches handed over while the page was starting go out now.
  deep_links_page_ready(state);
  webview::Application* web = state.app->web();
  if (!web || !web->has_window("main")) return;
  if (auto shown = web->show_window("main"); !shown)
    dsk_log(Level::Error, "Failed to show window on frontend ready: " + shown.error());
  if (auto focused = web->focus_window("main"); !focused)
    dsk_log(Level::Error, "Failed to focus window on frontend ready: " + focused.error());
}

void test_report(CommandCall& call) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(settings::test_override("TEST_REPORT_FILE"), std::ios::app);
  out << call.args.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  out.flush();
  call.reply->resolve(nullptr);
}

constexpr std::array<std::string_view, 5> PAGE_LOG_LEVELS = {"error", "warn", "info", "debug",
                                                             "trace"};

std::optional<std::uint8_t> page_log_level(const json& args) {
  auto it = args.find("level");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  for (std::uint8_t i = 0; i < PAGE_LOG_LEVELS.size(); ++i)
    if (*it == PAGE_LOG_LEVELS[i]) return i;
  return std::nullopt;
}

std::expected<void, std::string> decode_page_log(const json& args, std::string_view command) {
  if (!page_log_level(args))
    return std::unexpected(
        arg_error(command, "level", "expected error, warn, info, debug or trace"));
  if (auto it = args.find("message"); it == args.end() || !it->is_string())
    return std::unexpected(arg_error(command, "message", "invalid type: expected a string"));
  return {};
}

// How long a page record waits for the log writer to have written it before its bytes leave the
// page's budget anyway (a writer that cannot keep up then holds at most one cut record more per
// wait).
constexpr auto PAGE_RECORD_WRITE_BOUND = std::chrono::seconds(1);

// Runs in the page records' own lane, never on the main thread: formatting a 31 MiB message took
// 0.73 s of it. The call's arguments stay counted against the page's budget until the record is
// written; the record itself is cut to a size of ours first.
void page_log(CommandCall& call) {
  json& a = call.args;
  std::uint8_t level = *page_log_level(a);
  std::string target = "webview";
  if (auto t = a.find("target"); t != a.end() && t->is_string())
    target = cut_page_record(t->get<std::string>(), MAX_PAGE_TARGET_BYTES);
  std::uint32_t line = 0;
  if (auto l = a.find("line"); l != a.end() && l->is_number_unsigned())
    line = l->get<std::uint32_t>();
  if (web_log_filter(level, target)) {
    std::string message =
        cut_page_record(std::move(a.at("message").get_ref<std::string&>()), MAX_PAGE_RECORD_BYTES);
    forward_web_log(level, target, line,
                    format_web_log_line(level, target, message, std::time(nullptr)));
    (void)quennet::writer::drain(PAGE_RECORD_WRITE_BOUND);
  }
  call.reply->resolve(nullptr);
}

void answer_void(const webview::ReplyPtr& reply, const std::expected<void, std::string>& done) {
  if (done)
    reply->resolve(nullptr);
  else
    reply->reject(done.error());
}

// The page's commands that answer as tasks share this many threads; the others wait their turn
// in arrival order. A page that sends thousands of calls at once then costs a queue entry per
// call, where it cost a thread per call, and the program's own tasks never queue behind them.
constexpr std::size_t PAGE_COMMAND_THREADS = 32;
// Commands that wait on a network peer have a lane of their own, this many threads: a silent or
// trickling peer holds a thread for minutes, and commands that only touch the machine must never
// queue behind such waits (40 sends to a silent peer held an `exists` for a minute).
constexpr std::size_t PAGE_PEER_THREADS = 16;
// The page's log records are written by one thread of their own, in the order the page sent them.
constexpr std::size_t PAGE_RECORD_THREADS = 1;

// Named, so that a look at the program's threads tells the page's share from the rest.
tasks::BlockingPool::ThreadStarter named_starter(const char* name) {
  return [name](std::function<void()> body) { tasks::start_thread(name, std::move(body)); };
}

tasks::BlockingPool& page_command_pool(CommandMode mode) {
  // Their jobs may still run while the process exits.
  static base::NoDestructor<tasks::BlockingPool> machine(
      PAGE_COMMAND_THREADS, named_starter("page-command"), PAGE_COMMAND_THREADS);
  static base::NoDestructor<tasks::BlockingPool> peer(PAGE_PEER_THREADS, named_starter("page-peer"),
                                                      PAGE_PEER_THREADS);
  static base::NoDestructor<tasks::BlockingPool> records(
      PAGE_RECORD_THREADS, named_starter("page-log"), PAGE_RECORD_THREADS);
  if (mode == CommandMode::Peer) return *peer;
  if (mode == CommandMode::Record) return *records;
  return *machine;
}

// A command whose work throws (a thread or memory it needed could not be had) fails alone; on the
// main thread or a pool thread, the exception would end the program.
void run_command(const CommandBody& handler, CommandCall& call) {
  try {
    handler(call);
  } catch (const std::exception& e) {
    call.reply->reject("command `" + call.command + "` failed: " + e.what());
  }
}

// Calls of the set-up command made while one of them is running get that call's answer, as the
// set-up they would join is the one it runs or waits for; they wait without a thread of their
// own (a page that called it 1,500 times during a stalled download held 1,500 threads).
struct SetupCallers {
  std::mutex mu;
  bool running = false;
  std::vector<webview::ReplyPtr> waiting;
};

void setup_environment(CommandCall& call) {
  // A call may still finish while the process exits.
  static base::NoDestructor<SetupCallers> held;
  SetupCallers& callers = *held;
  {
    std::lock_guard lock(callers.mu);
    if (callers.running) {
      callers.waiting.push_back(call.reply);
      return;
    }
    callers.running = true;
  }
  const auto done = runtime_seam::setup_python_environment(call.state.app, call.state.tracker);
  std::vector<webview::ReplyPtr> joined;
  {
    std::lock_guard lock(callers.mu);
    callers.running = false;
    joined.swap(callers.waiting);
  }
  answer_void(call.reply, done);
  for (const auto& reply : joined) answer_void(reply, done);
}

}  // namespace

bool request_shutdown(AppPtr app, const ShutdownHandles& handles, bool restart) {
  return shutdown_then(std::move(app), handles.server_slot, handles.shutting_down, restart,
                       [](ServerSlotPtr slot) { runtime_seam::shutdown_python(std::move(slot)); });
}

bool request_shutdown(AppState& state, bool restart) {
  return request_shutdown(state.app, state.shutdown, restart);
}

bool CommandTable::add(CommandEntry entry) {
  std::string name = entry.name;
  return entries_.emplace(std::move(name), std::move(entry)).second;
}

bool CommandTable::contains(std::string_view name) const { return entries_.contains(name); }

bool CommandTable::dispatch(AppState& state, webview::Invocation& inv) const {
  auto it = entries_.find(inv.command);
  if (it == entries_.end()) return false;
  const CommandEntry& entry = it->second;
  if (entry.decode)
    if (auto ok = entry.decode(inv.args, inv.command); !ok) {
      inv.reply->reject(ok.error());
      return true;
    }
  // What the arguments hold counts against the page's budget for as long as the call has them,
  // its wait for a thread included.
  auto held = hold_arguments(inv.args, inv.command);
  if (!held) {
    inv.reply->reject(held.error());
    return true;
  }
  // Whatever a command answers, the page's call settles: an answer too large to reach the page
  // becomes a refusal.
  CommandCall call{state, inv.command, std::move(inv.args), bounded_reply(inv.reply, inv.command),
                   inv.grant};
  if (entry.mode == CommandMode::Sync) {
    run_command(entry.handler, call);
    return true;
  }
  webview::ReplyPtr reply = call.reply;
  try {
    page_command_pool(entry.mode)
        .spawn([handler = entry.handler, call = std::move(call),
                held = std::make_shared<ByteBudget::Lease>(std::move(*held))]() mutable {
          run_command(handler, call);
        });
  } catch (const std::exception& e) {
    // Only when the pool has no thread at all and cannot start one (a process or memory limit):
    // this call fails, and the program goes on.
    reply->reject("command `" + inv.command +
                  "` could not run: the program cannot start a thread for it now (" + e.what() +
                  ")");
  }
  return true;
}

std::expected<void, std::string> require_text(const json& args, std::string_view command,
                                              std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return std::unexpected(
        arg_error(command, key,
                  "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!it->is_string())
    return std::unexpected(arg_error(command, key, "invalid type: expected a string"));
  return {};
}

std::expected<void, std::string> allow_text_or_null(const json& args, std::string_view command,
                                                    std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null() || it->is_string()) return {};
  return std::unexpected(arg_error(command, key, "invalid type: expected a string or null"));
}

void register_program_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({"restart_app", Sync, {}, [](CommandCall& call) {
               (void)request_shutdown(call.state, true);
               call.reply->resolve(nullptr);
             }});
  table.add({"get_machine_id", Sync, {}, [](CommandCall& call) {
               call.reply->resolve(MACHINE_ID_RECORD().machine_id);
             }});
  table.add({"get_machine_id_readable", Sync, {}, [](CommandCall& call) {
               call.reply->resolve(MACHINE_ID_RECORD().machine_id_readable);
             }});
  table.add({"frontend_ready", Sync, {}, [](CommandCall& call) {
               frontend_ready(call.state);
               call.reply->resolve(nullptr);
             }});
  // Its import probe runs a child that may hang until its limit: never on the main thread, so
  // the window and the exit do not wait on it.
  table.add({"check_python_setup", Async, {}, [](CommandCall& call) {
               answer(call.reply, runtime_seam::check_python_setup(call.state.app));
             }});
  table.add({"start_python_server", Sync, {}, [](CommandCall& call) {
               answer_void(call.reply, runtime_seam::start_python_server(call.state.app));
             }});
  // The page's wait for the service: whether it still runs, and how its health answer is told
  // from another program's on the same port.
  table.add({"get_service_status", Sync, {}, [](CommandCall& call) {
               call.reply->resolve_ordered(runtime_seam::service_status());
             }});
  register_sign_in_commands(table);
  table.add({"setup_python_environment", Peer, {}, setup_environment});
  register_update_commands(table);
  register_deep_link_commands(table);
  register_analytics_commands(table);
  table.add({std::string(LOG_COMMAND), Record, decode_page_log, page_log});
  register_plugin_commands(table);
  // The report hook exists only in test builds that name a report file.
  if (!settings::test_override("TEST_REPORT_FILE").empty())
    table.add({std::string(TEST_REPORT_COMMAND), Sync, {}, test_report});
}

bool dispatch_command(AppState& state, webview::Invocation& inv) {
  return state.commands.dispatch(state, inv);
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
      // A report still under way must not hold up the exit.
      analytics_cancel().cancel();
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

std::string cut_page_record(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::size_t whole = text.size();
  // Cut at the start of a character, so the kept part stays well-formed text.
  std::size_t keep = max_bytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text.shrink_to_fit();
  text += " [cut by the program: the page's text had " + std::to_string(whole) + " bytes, " +
          std::to_string(keep) + " kept]";
  return text;
}

void forward_web_log(std::uint8_t level, std::string_view target, std::uint32_t line,
                     std::string_view message) {
  quennet::write_log(WEB_LOG_TAG, quennet::level_from_u8(level), target, line, message, {},
                     quennet::ALL);
}

}  // namespace veltrane::desktop
