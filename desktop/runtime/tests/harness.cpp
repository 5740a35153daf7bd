// runtime-harness: drives the runtime library the way the desktop program does, with a
// stand-in application handle that prints every page event, analytics report and log record
// as one JSON line on standard output.
//
//   runtime-harness --resources DIR --data DIR [--port N] [--command boot|status|setup|start]
//                   [--shutdown-after-ready] [--shutdown-deadline-ms N] [--wait-stdin]
//                   [--wait-ms N] [--start-again] [--setup-after]
#include <quennet/logger.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "boot_task_internal.h"
#include "log_internal.h"
#include "procenv/procenv.h"
#include "runtime/boot_task.h"
#include "runtime/python_commands.h"
#include "runtime/python_runtime.h"
#include "runtime/reports.h"

using namespace veltrane::runtime;
using nlohmann::json;

namespace {

std::mutex out_mutex;
void emit_line(const json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

class HarnessApp : public AppHandle {
 public:
  HarnessApp(std::filesystem::path resources, std::filesystem::path data)
      : resources_(std::move(resources)), data_(std::move(data)) {}
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    emit_line({{"event", event}, {"payload", json::parse(payload)}});
    return {};
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return resources_;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_; }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
    return data_ / "cache";
  }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override {
    return data_ / "logs";
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void exit(int code) override { std::_Exit(code); }
  [[noreturn]] void restart() override { std::_Exit(3); }

 private:
  std::filesystem::path resources_, data_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string resources, data, command = "boot";
  int port = 8743;
  bool shutdown_after_ready = false, wait_stdin = false;
  long deadline_ms = 120000;
  long wait_ms = 0;
  bool start_again = false;
  bool setup_after = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--resources")
      resources = next();
    else if (a == "--data")
      data = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--command")
      command = next();
    else if (a == "--shutdown-after-ready")
      shutdown_after_ready = true;
    else if (a == "--shutdown-deadline-ms")
      deadline_ms = std::stol(next());
    else if (a == "--wait-stdin")
      wait_stdin = true;
    else if (a == "--wait-ms")
      wait_ms = std::stol(next());
    else if (a == "--start-again")
      start_again = true;
    else if (a == "--setup-after")
      setup_after = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // As in the desktop program: the service's environment before the first thread.
  for (const auto& [name, value] : service_environment(data)) veltrane::procenv::set(name, value);
  reserve_boot_timer_variable();
  veltrane::procenv::seal();
  // As in the desktop program: no console or file output (the records come as JSON lines).
  quennet::set_write_policy(quennet::LogWritePolicy{{"ODX"}, false, false});
  runtime_log.set_observer([](const quennet::ObservedRecord& r) {
    json extra = json::object();
    for (const auto& [key, value] : r.extra) extra[key] = value;
    emit_line({{"log", r.message}, {"level", static_cast<int>(r.level)}, {"extra", extra}});
  });
  ReportHooks hooks;
  hooks.capture_boot_issue = [](const AppHandle&, const std::string& stage,
                                const std::string& msg) {
    emit_line({{"analytics", "boot:failed"}, {"stage", stage}, {"message", msg}});
  };
  hooks.capture_boot_telemetry = [](const AppHandle&, const BootTelemetry& t) {
    emit_line({{"analytics", "boot:completed"},
               {"total_ms", t.total_ms},
               {"server_spawn_ms", t.server_spawn_ms},
               {"http_ready_ms", t.http_ready_ms},
               {"copy_python_ms", t.copy_python_ms},
               {"download_uv_ms", t.download_uv_ms},
               {"create_venv_ms", t.create_venv_ms},
               {"install_wheel_ms", t.install_wheel_ms}});
  };
  hooks.capture_server_stop = [](const AppHandle&, const std::string& reason) {
    emit_line({{"analytics", "server:stopped"}, {"reason", reason}});
  };
  hooks.boot_stopped = [](const std::string& step, const std::string& text) {
    emit_line({{"boot_stopped", {{"step", step}, {"text", text}}}});
  };
  set_report_hooks(std::move(hooks));
  register_ondrix_inittab();

  auto app = std::make_shared<HarnessApp>(resources, data);
  BootProgressTracker tracker;
  tracker.mark_frontend_ready(*app);  // the harness listens from the start
  ShutdownHandles shutdown;

  if (command == "status") {
    auto s = check_python_setup(*app);
    if (s) {
      std::lock_guard lock(out_mutex);
      std::cout << "{\"result\":" << *s << "}" << std::endl;  // key order as the page gets it
    } else {
      emit_line({{"error", s.error()}});
    }
    return s ? 0 : 1;
  }
  if (command == "setup" || command == "start") {
    auto r = command == "setup" ? setup_python_environment(app, &tracker)
                                : start_python_server_command(app);
    emit_line(r ? json{{"result", nullptr}} : json{{"error", r.error()}});
    if (!r) return 1;
  } else {
    run_boot_task(BootInputs{app, tracker, shutdown, static_cast<std::uint16_t>(port)});
    emit_line({{"boot", "ended"}});
  }
  // A set-up command after the boot ended ("Try again"): it runs a set-up of its own.
  if (setup_after) {
    // What the page's status command says before it, then the command's own answer.
    emit_line({{"status_before", service_status()}});
    auto after = setup_python_environment(app, &tracker);
    emit_line({{"setup_after", after ? json(nullptr) : json(after.error())}});
  }
  if (start_again) {
    auto again = start_python_server_command(app);
    emit_line({{"second_start", again ? json(nullptr) : json(again.error())}});
  }
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  if (wait_stdin) {
    std::string line;
    std::getline(std::cin, line);
  } else if (!shutdown_after_ready) {
    return 0;
  }
  if (shutdown_after_ready || wait_stdin) {
    shutdown.shutting_down->store(true);
    auto t0 = std::chrono::steady_clock::now();
    shutdown_python(shutdown.server_slot, std::chrono::milliseconds(deadline_ms));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    emit_line({{"shutdown", "done"}, {"elapsed_ms", ms.count()}});
  }
  std::fflush(stdout);
  // The interpreter is never finalized; a service thread that ignored the trigger may still run.
  std::_Exit(0);
}
