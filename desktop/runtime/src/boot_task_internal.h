// The boot task's pieces that only the runtime and its tests use: the boot on the calling
// thread, and the two routines it runs once the service thread runs (health wait, service watch).
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/boot_task.h"

namespace veltrane::runtime {

// Runs the whole boot on the calling thread and returns when it has ended (ready or failed).
void run_boot_task(BootInputs inputs);

struct HealthWaitOptions {
  std::chrono::milliseconds period{500};
  std::chrono::milliseconds attempt_timeout{2000};
  std::chrono::seconds report_after{60};
};
// Returns once GET http://localhost:<port>/health answers 2xx; never gives up.
void wait_for_server_healthy(AppHandle& app, std::uint16_t port,
                             const HealthWaitOptions& options = {});

// Starts the watch thread that reports once when the service thread ends outside a shutdown.
void start_python_watch(AppPtr app, ShutdownHandles shutdown,
                        std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace veltrane::runtime
