#include "runtime/python_commands.h"

#include "boot_timer_internal.h"
#include "python_bootstrap_internal.h"
#include "python_runtime_internal.h"
#include "runtime/python_runtime.h"

namespace veltrane::runtime {

std::expected<std::string, std::string> check_python_setup(AppHandle& app) {
  auto status = check_setup_status(app);
  if (!status) return std::unexpected(status.error());
  return status->to_json();
}

std::expected<void, std::string> setup_python_environment(AppPtr app,
                                                          BootProgressTracker* tracker) {
  // A run under way (the boot's, most often) is waited for, not repeated; see SetupRuns.
  if (auto joined = setup_runs().begin_or_join()) return *joined;
  SetupRunClaim run(setup_runs(), false);
  auto res = app->resource_dir();
  if (!res) return run.finish(std::unexpected("Failed to get resource directory: " + res.error()));
  auto wheel = find_wheel_file(*res);
  if (!wheel) return run.finish(std::unexpected(std::string("No wheel file found")));
  // The set-up would rebuild the environment under a service that is using it.
  if (python_server_running())
    return run.finish(std::unexpected(std::string("Python server is already running")));
  BootTimer timer;
  auto r = setup_python_and_start(*app, *wheel, tracker, timer);
  if (!r) return run.finish(std::unexpected(r.error()));
  auto thread = start_python_server(app);
  if (!thread)
    return run.finish(
        std::unexpected("Setup complete but failed to start server: " + thread.error()));
  thread->detach();
  return run.finish({});
}

std::expected<void, std::string> start_python_server_command(AppPtr app) {
  auto thread = start_python_server(std::move(app));
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

}  // namespace veltrane::runtime
