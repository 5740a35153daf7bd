// The boot task, the health wait and the service watch.
#include "runtime/boot_task.h"

#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "boot_task_internal.h"
#include "boot_timer_internal.h"
#include "http_fetch_internal.h"
#include "log_internal.h"
#include "port_owner_internal.h"
#include "procenv/procenv.h"
#include "python_bootstrap_internal.h"
#include "python_runtime_internal.h"
#include "runtime/reports.h"
#include "settings/settings.h"
#include "tasks/thread_start.h"
#include "utf8/utf8.h"

namespace veltrane::runtime {
namespace {

using settings::Setting;
constexpr std::size_t LOG_SYNC_STACK_BYTES = 2 * 1024 * 1024;

// Unicode white space (ICU's White_Space), not only ASCII: a no-break space is no value either.
bool blank(const std::string& s) { return veltrane::utf8::trim_white_space(s).empty(); }

void start_log_sync_thread() {
  std::string api = settings::value(Setting::PRODUCT_API_BASE);
  std::string key = settings::value(Setting::BEARER_KEY);
  std::string ingest = settings::value(Setting::INGEST_URL);
  if (blank(api) || blank(key) || blank(ingest)) return;
  struct Args {
    std::string api, key, ingest;
  };
  auto args = std::make_shared<Args>(Args{api, key, ingest});
  auto started = veltrane::tasks::start_sized_thread(
      "log-sync", LOG_SYNC_STACK_BYTES, veltrane::tasks::ThreadJoin::Detached, [args] {
        start_log_sync(std::move(args->api), std::move(args->key), std::move(args->ingest));
      });
  // The boot goes on without the log sync.
  if (!started) runtime_log.warn("Log sync not started: " + started.error());
}

Status check_complete_environment(AppHandle& app, const std::filesystem::path& wheel,
                                  BootProgressTracker& tracker, BootTimer& timer,
                                  std::string& failed_step) {
  timer.record_stage("environment_check");
  runtime_log.trace("Python environment ready, checking version sync...");
  for (float p : {0.05f, 0.15f, 0.2f, 0.9f}) tracker.set_progress(app, p);

  bool runtime_ok = check_python_runtime_version(app).value_or(false);
  bool version_ok = check_app_version(app).value_or(false);
  bool mark_ok = check_wheel_freshness(app).value_or(false);

  if (!runtime_ok) {
    runtime_log.warn("Python runtime version mismatch detected, recreating environment...");
    failed_step = STEP_RECREATE;
    auto r = recreate_python_environment(app, wheel);
    if (!r) {
      runtime_log.error("Failed to recreate Python environment: " + r.error());
      capture_boot_issue(app, "python_setup", "python_recreate_failed: " + r.error());
      return r;
    }
    runtime_log.trace("Python environment recreated successfully");
    timer.record_stage("recreate_environment");
    return {};
  }
  if (!version_ok || !mark_ok) {
    runtime_log.warn(!version_ok ? "App version mismatch detected, reinstalling wheel..."
                                 : "Bundled wheel is newer, reinstalling...");
    failed_step = STEP_INSTALL;
    auto r = reinstall_wheel_only(app, wheel);
    if (!r) {
      runtime_log.error("Failed to reinstall wheel: " + r.error());
      capture_boot_issue(app, "python_setup", "wheel_reinstall_failed: " + r.error());
      return r;
    }
    runtime_log.trace("Wheel reinstalled successfully");
    timer.record_stage("reinstall_wheel");
    return {};
  }
  runtime_log.trace("Python runtime and app versions match");
  timer.record_stage("version_check");
  return {};
}

}  // namespace

void run_boot_task(BootInputs in) {
  if (!in.run_claimed) setup_runs().begin();
  SetupRunClaim run(setup_runs());
  note_service_port(in.port);
  BootTimer timer;
  start_log_sync_thread();
  AppHandle& app = *in.app;
  BootProgressTracker& tracker = in.tracker;

  auto res = app.resource_dir();
  std::optional<std::filesystem::path> wheel;
  if (res) wheel = find_wheel_file(*res);
  if (!wheel) {
    runtime_log.error("Failed to find wheel file");
    capture_boot_issue(app, "python_setup", "wheel_not_found");
    run.finish(std::unexpected(std::string("No wheel file found")));
    report_boot_stopped(STEP_FIND_WHEEL, "No wheel file found");
    return;
  }

  runtime_log.trace("Starting Python environment setup");
  Status outcome;
  std::string failed_step = STEP_CHECK;
  auto status = check_setup_status(app);
  if (!status) {
    runtime_log.error("Failed to check Python setup status: " + status.error());
    capture_boot_issue(app, "python_setup", "setup_status_error: " + status.error());
    outcome = std::unexpected(status.error());
  } else if (status->python_installed && status->uv_installed && status->venv_created &&
             status->wheel_installed) {
    outcome = check_complete_environment(app, *wheel, tracker, timer, failed_step);
  } else {
    runtime_log.trace("Python environment not ready. Starting automatic setup...");
    outcome = setup_python_and_start(app, *wheel, &tracker, timer, &failed_step);
    if (outcome) {
      runtime_log.trace("Python environment setup complete");
    } else {
      runtime_log.error("Failed to setup Python environment: " + outcome.error());
      capture_boot_issue(app, "python_setup", "python_setup_failed: " + outcome.error());
    }
  }

  if (!outcome) {
    runtime_log.error("Setup failed, cannot start server");
    report_boot_stopped(failed_step, outcome.error());
    run.finish(std::move(outcome));
    return;
  }
  tracker.set_progress(app, 0.9f);
  runtime_log.trace("Starting server...");
  set_boot_timer_millis(BootTimer::format_millis(timer.elapsed_micros()));
  auto thread = start_python_server(in.app);
  if (!thread) {
    runtime_log.error("Failed to start Python server: " + thread.error());
    capture_boot_issue(app, "python_start", "python_start_failed: " + thread.error());
    std::string text = "Setup complete but failed to start server: " + thread.error();
    report_boot_stopped(STEP_START, text);
    run.finish(std::unexpected(std::move(text)));
    return;
  }
  // No handle when this run's service thread was running already (a page command started it).
  if (*thread) {
    std::lock_guard lock(in.shutdown.server_slot->mutex);
    in.shutdown.server_slot->handle = std::move(**thread);  // an older handle is detached
  }
  // The run ends with the start of its service thread: a command that joined it answers now,
  // not once the service answers (which may be never).
  run.end_now({});
  start_python_watch(in.app, in.shutdown);
  StageMillis server_spawn_ms = timer.store_stage_unlogged("server_spawn");

  if (auto healthy = wait_for_server_healthy(app, in.port); !healthy) {
    // The reason is a whole sentence already, naming the service and the port.
    runtime_log.error(healthy.error());
    report_boot_stopped(STEP_START, healthy.error());
    return;
  }
  BootTelemetry t;
  t.http_ready_ms = timer.record_stage("http_ready");
  t.total_ms = timer.elapsed_micros() / 1000;
  tracker.set_progress(app, 1.0f);
  t.server_spawn_ms = server_spawn_ms;
  t.copy_python_ms = timer.stage_or_zero("copy_python");
  t.download_uv_ms = timer.stage_or_zero("download_uv");
  t.create_venv_ms = timer.stage_or_zero("create_venv");
  t.install_wheel_ms = timer.stage_or_zero("install_wheel");
  capture_boot_telemetry(app, t);
  tracker.emit_server_ready(app);
}

void start_boot_task(BootInputs inputs) {
  setup_runs().begin();
  inputs.run_claimed = true;
  AppPtr app = inputs.app;
  app->spawn([in = std::move(inputs)]() mutable { run_boot_task(std::move(in)); });
}

std::expected<void, std::string> wait_for_server_healthy(AppHandle& app, std::uint16_t port,
                                                         const HealthWaitOptions& options) {
  const std::string url = "http://localhost:" + std::to_string(port) + "/health";
  auto stopped = options.stopped ? options.stopped : [] { return service_state().stopped; };
  auto reached =
      options.reached ? options.reached : [](const std::string& address, std::uint16_t p) {
        return listener_reached(address, p);
      };
  auto listening_here = options.listening_here ? options.listening_here
                                               : [](std::uint16_t p) { return listens_here(p); };
  const auto start = std::chrono::steady_clock::now();
  bool reported = false;
  for (;;) {
    std::this_thread::sleep_for(options.period);
    // Checked before each attempt: a service that ended answers no more, whoever else does.
    if (auto why = stopped()) return std::unexpected(*why);
    // Asked before the request leaves: a service that starts to listen while a request waits on
    // another program's listener is no sign that its requests go elsewhere.
    const bool listened_before = listening_here(port);
    std::optional<http::Reached> went_to;
    auto answer = http::get_answer(url, options.attempt_timeout, &went_to);
    // The service runs on a thread here: the listener the request went to is the service's
    // only when it is one of this process's own sockets. Another program's on an address the
    // request does not go to (an IPv6 neighbour beside the service's IPv4 socket) changes
    // nothing.
    PortListener who = went_to ? reached(went_to->address, went_to->port) : PortListener::None;
    if (who == PortListener::Ours && answer && answer->status >= 200 && answer->status <= 299)
      return {};
    // Requests for the service go to another program although the service listens: the page's
    // would too. Before the service listens, another program may answer on an address that
    // comes later in the order a client tries; that is no reason to give up yet.
    if (who == PortListener::Other && listened_before)
      return std::unexpected(service_stopped_text("", port, true));
    auto now = std::chrono::steady_clock::now();
    if (!reported && now >= start &&
        std::chrono::duration_cast<std::chrono::seconds>(now - start) >= options.report_after) {
      reported = true;
      capture_boot_issue(app, "health_wait", "health_check_timeout");
      runtime_log.warn("Health check exceeded " + std::to_string(options.report_after.count()) +
                       "s");
    }
  }
}

void start_python_watch(AppPtr app, ShutdownHandles shutdown, std::chrono::milliseconds period) {
  AppPtr runner = app;
  runner->spawn([app = std::move(app), shutdown = std::move(shutdown), period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      if (shutdown.shutting_down->load()) return;
      bool finished;
      {
        std::lock_guard lock(shutdown.server_slot->mutex);
        finished = shutdown.server_slot->handle && shutdown.server_slot->handle->is_finished();
      }
      if (finished) {
        capture_server_stop(*app, "python_thread_exit");
        return;
      }
    }
  });
}

}  // namespace veltrane::runtime
