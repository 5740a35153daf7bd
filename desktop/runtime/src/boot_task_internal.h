// The boot task's pieces that only the runtime and its tests use: the boot on the calling
// thread, and the two routines it runs once the service thread runs (health wait, service watch).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "port_owner_internal.h"
#include "runtime/boot_task.h"

namespace veltrane::runtime {

// Runs the whole boot on the calling thread and returns when it has ended (ready or failed).
void run_boot_task(BootInputs inputs);

struct HealthWaitOptions {
  std::chrono::milliseconds period{500};
  std::chrono::milliseconds attempt_timeout{2000};
  std::chrono::seconds report_after{60};
  // Who holds the listener that a connection to this address and port went to; unset: the
  // kernel's tables and this process's descriptors.
  std::function<PortListener(const std::string& address, std::uint16_t port)> reached;
  // Whether a socket of this process listens on the port; unset: as `reached`.
  std::function<bool(std::uint16_t)> listening_here;
  // Why this program's service can no longer answer, once it cannot; unset: the runtime's own
  // record of the service thread.
  std::function<std::optional<std::string>()> stopped;
};
// Returns once GET http://localhost:<port>/health answers 2xx from a listener of this process's
// own: the one the request's connection went to (another program's answer never counts, and
// one on an address the request does not go to changes nothing). Fails at once, with the reason
// naming the port, when this program's service has ended, or when a request went to another
// program's listener while this process listens on the port too (the service is up, but
// requests for it go elsewhere). No time limit otherwise.
std::expected<void, std::string> wait_for_server_healthy(AppHandle& app, std::uint16_t port,
                                                         const HealthWaitOptions& options = {});
// Starts the watch thread that reports once when the service thread ends outside a shutdown.
void start_python_watch(AppPtr app, ShutdownHandles shutdown,
                        std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace veltrane::runtime
