#include "runtime/python_commands.h"

#include <nlohmann/json.hpp>

#include "base/try.h"
#include "boot_timer_internal.h"
#include "port_owner_internal.h"
#include "python_bootstrap_internal.h"
#include "python_runtime_internal.h"
#include "runtime/python_runtime.h"

namespace veltrane::runtime {

std::expected<nlohmann::ordered_json, std::string> check_python_setup(AppHandle& app) {
  ASSIGN_OR_RETURN(auto status, check_setup_status(app));
  return status.to_json();
}

std::expected<void, std::string> setup_python_environment(AppPtr app,
                                                          BootProgressTracker* tracker) {
  // A run under way (the boot's, most often) is waited for, not repeated; see SetupRuns.
  if (auto joined = setup_runs().begin_or_join()) {
    // The run started its service thread, but the service may have ended since (a port
    // already taken): that is no success to hand out.
    if (*joined) {
      if (auto stopped = service_state().stopped) return std::unexpected(*stopped);
    }
    return *joined;
  }
  SetupRunClaim run(setup_runs());
  auto res = app->resource_dir();
  if (!res) return run.finish(std::unexpected("Failed to get resource directory: " + res.error()));
  auto wheel = find_wheel_file(*res);
  if (!wheel) return run.finish(std::unexpected(std::string("No wheel file found")));
  BootTimer timer;
  auto r = setup_python_and_start(*app, *wheel, tracker, timer);
  if (!r) return run.finish(std::unexpected(r.error()));
  // When this run's service is there already (the boot's, most often) nothing is started: a
  // second service thread in the same interpreter could only fail to bind the port.
  auto thread = start_python_server(app);
  if (!thread)
    return run.finish(
        std::unexpected("Setup complete but failed to start server: " + thread.error()));
  if (*thread) (*thread)->detach();
  return run.finish({});
}

nlohmann::ordered_json service_status() {
  ServiceState state = service_state();
  SetupRuns::State runs = setup_runs().state();
  const char* setup = runs.active  ? "working"
                      : !runs.last ? "none"
                      : *runs.last ? "done"
                                   : "failed";
  std::uint16_t port = noted_service_port();
  // Judged at the listener a request to localhost goes to: another program's on an address
  // such a request does not go to changes nothing; one it goes to while the service listens
  // elsewhere takes the service's requests, as if the port were taken.
  PortListener reached = state.running && port != 0 ? localhost_listener(port) : PortListener::None;
  bool misdirected = reached == PortListener::Other && listens_here(port);
  std::optional<std::string> error;
  if (!runs.active && runs.last && !*runs.last)
    error = runs.last->error();
  else if (state.stopped)
    error = state.stopped;
  else if (misdirected)
    error = service_stopped_text("", port, true);
  nlohmann::ordered_json out;
  out["setup"] = setup;
  out["running"] = state.running;
  out["listening"] = reached == PortListener::Ours;
  out["port_in_use"] = state.port_in_use || misdirected;
  out["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
  return out;
}

std::expected<void, std::string> start_python_server_command(AppPtr app) {
  ASSIGN_OR_RETURN(auto thread, start_python_server(std::move(app)));
  if (thread) thread->detach();
  return {};
}

}  // namespace veltrane::runtime
