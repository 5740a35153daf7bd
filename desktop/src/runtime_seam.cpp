/*
 * Passes the shell's calls on to the functions of the same purpose in the runtime namespace and
 * keeps no state of its own. Control goes down through these thin forwards, while reports come
 * back up through the callbacks that connect_reports puts into one ReportHooks value. Those
 * callbacks lead to the desktop's analytics, log sync, machine identity and the terminal.
 * setup_app calls connect_reports before start_boot_task, so that the boot task finds the hooks in
 * place from its first report.
 */
#include "runtime_seam.h"

#include <cstdio>

#include "analytics.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "log_sync.h"
#include "runtime/boot_task.h"
#include "runtime/host.h"
#include "runtime/python_commands.h"
#include "runtime/python_runtime.h"
#include "runtime/reports.h"

namespace veltrane::desktop::runtime_seam {

void register_ondrix_inittab() { runtime::register_ondrix_inittab(); }

std::vector<std::pair<std::string, std::string>> service_environment(
    const std::filesystem::path& data_dir) {
  return runtime::service_environment(data_dir);
}

bool reserve_boot_timer_variable() { return runtime::reserve_boot_timer_variable(); }

void connect_reports() {
  runtime::ReportHooks hooks;
  // The runtime bounds how long it waits for a report; the client's own time limit and the exit
  // cancel make sure a report it stopped waiting for still ends.
  hooks.capture_boot_issue = [](AppHandle&, const std::string& stage, const std::string& message) {
    // The unqualified name finds the desktop's analytics function, not the hook field being
    // filled. The app handle is dropped because the analytics call takes none.
    capture_boot_issue(stage, message);
  };
  hooks.capture_boot_telemetry = [](AppHandle&, const runtime::BootTelemetry& t) {
    capture_boot_telemetry({{"total_ms", t.total_ms},
                            {"server_spawn_ms", t.server_spawn_ms},
                            {"http_ready_ms", t.http_ready_ms},
                            {"copy_python_ms", t.copy_python_ms},
                            {"download_uv_ms", t.download_uv_ms},
                            {"create_venv_ms", t.create_venv_ms},
                            {"install_wheel_ms", t.install_wheel_ms}});
  };
  hooks.capture_server_stop = [](AppHandle&, const std::string& reason) {
    capture_server_stop(reason);
  };
  hooks.machine_identity = [] {
    // The braces deduce a pair of values, not references, so the caller's copy does not depend on
    // the record.
    const auto& record = MACHINE_ID_RECORD();
    return std::pair{record.machine_id, record.machine_id_readable};
  };
  hooks.start_log_sync = &log_sync::start_mirefold_log_sync;
  // Without a visible window (xvfb-run, a remote session) the terminal is all the user sees.
  hooks.boot_stopped = [](const std::string& step, const std::string& text) {
    std::string said = "Veltrane: start-up has stopped. " + step + " failed: " + text +
                       "\nVeltrane: the window says the same, and its \"Try again\" button runs "
                       "the set-up once more.\n";
    std::fputs(said.c_str(), stderr);
    std::fflush(stderr);
  };
  runtime::set_report_hooks(std::move(hooks));
}

void start_boot_task(AppPtr app, BootProgressTracker tracker, ShutdownHandles handles,
                     std::uint16_t port) {
  runtime::start_boot_task(
      runtime::BootInputs{std::move(app), std::move(tracker), std::move(handles), port});
}

std::expected<nlohmann::ordered_json, std::string> check_python_setup(AppPtr app) {
  // The handle is dereferenced here, so it must not be null.
  return runtime::check_python_setup(*app);
}

std::expected<void, std::string> setup_python_environment(AppPtr app, BootProgressTracker tracker) {
  // The runtime gets a pointer to this function's own parameter, which is valid only until the
  // call returns.
  return runtime::setup_python_environment(std::move(app), &tracker);
}

std::expected<void, std::string> start_python_server(AppPtr app) {
  return runtime::start_python_server_command(std::move(app));
}

nlohmann::ordered_json service_status() { return runtime::service_status(); }

void shutdown_python(ServerSlotPtr server_slot) {
  runtime::shutdown_python(std::move(server_slot));
}

}  // namespace veltrane::desktop::runtime_seam
