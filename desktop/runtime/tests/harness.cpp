// runtime-harness: drives the runtime library the way the desktop program does, with a
// stand-in application handle that prints every page event, analytics report and log record
// as one JSON line on standard output.
//
//   runtime-harness --resources DIR --data DIR [--port N] [--command boot|status|setup|start]
//                   [--shutdown-after-ready] [--shutdown-deadline-ms N] [--wait-stdin]
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/boot_task.h"
#include "runtime/log_observer.h"
#include "runtime/python_commands.h"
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
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return resources_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_; }

 private:
  std::filesystem::path resources_, data_;
};

class HarnessProgress : public ProgressSink {
 public:
  void set_progress(float v) override {
    float c = v < 0 ? 0 : v > 1 ? 1 : v;
    json payload = nullptr;
    if (std::isfinite(c)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, c);  // shortest text that reads back as c
      payload = json::parse(std::string(buf, r.ptr));
    }
    emit_line({{"event", "boot-progress"}, {"payload", payload}});
  }
  void emit_server_ready() override {
    emit_line({{"event", "server-ready"}, {"payload", nullptr}});
    std::lock_guard lock(m);
    ready = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string resources, data, command = "boot";
  int port = 8743;
  bool shutdown_after_ready = false, wait_stdin = false;
  long deadline_ms = 120000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--resources") resources = next();
    else if (a == "--data") data = next();
    else if (a == "--port") port = std::stoi(next());
    else if (a == "--command") command = next();
    else if (a == "--shutdown-after-ready") shutdown_after_ready = true;
    else if (a == "--shutdown-deadline-ms") deadline_ms = std::stol(next());
    else if (a == "--wait-stdin") wait_stdin = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  set_log_observer([](const LogRecordView& r) {
    emit_line({{"log", r.message}, {"level", r.level}, {"extra", json::parse(r.extra_json)}});
  });
  ReportHooks hooks;
  hooks.capture_boot_issue = [](const AppHandle&, const std::string& stage, const std::string& msg) {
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
  set_report_hooks(std::move(hooks));
  register_ondrix_inittab();

  auto app = std::make_shared<HarnessApp>(resources, data);
  auto progress = std::make_shared<HarnessProgress>();
  ShutdownState shutdown;

  if (command == "status") {
    auto s = check_python_setup(*app);
    emit_line(s ? json{{"result", json::parse(*s)}} : json{{"error", s.error()}});
    return s ? 0 : 1;
  }
  if (command == "setup" || command == "start") {
    auto r = command == "setup" ? setup_python_environment(app, progress.get())
                                : start_python_server_command(app);
    emit_line(r ? json{{"result", nullptr}} : json{{"error", r.error()}});
    if (!r) return 1;
  } else {
    run_boot_task(BootInputs{app, progress, shutdown, static_cast<std::uint16_t>(port)});
    emit_line({{"boot", "ended"}});
  }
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
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    emit_line({{"shutdown", "done"}, {"elapsed_ms", ms.count()}});
  }
  std::fflush(stdout);
  // The interpreter is never finalized; a service thread that ignored the trigger may still run.
  std::_Exit(0);
}
