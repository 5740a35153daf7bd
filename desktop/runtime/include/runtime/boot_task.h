// The boot task: from program start to an answering service.
#pragma once

#include <cstdint>

#include "runtime/host.h"
#include "runtime/python_runtime.h"

namespace veltrane::runtime {

using desktop::ShutdownHandles;

struct BootInputs {
  AppPtr app;
  BootProgressTracker tracker;
  ShutdownHandles shutdown;
  std::uint16_t port = 0;
  // Set by start_boot_task, which claims the set-up run before the task starts, so a set-up
  // command that comes first joins the boot's run instead of racing it.
  bool run_claimed = false;
};

// Runs the whole boot (to a healthy service, or a failure) as a task of the application's
// runtime and returns at once.
void start_boot_task(BootInputs inputs);

}  // namespace veltrane::runtime
