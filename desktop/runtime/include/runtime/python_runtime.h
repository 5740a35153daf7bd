// The service thread "python-server" running the application service inside the embedded
// interpreter, the registration of the built-in `ondrix` module, and the orderly shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_core/shutdown.h"
#include "runtime/host.h"

namespace veltrane::runtime {

using desktop::ServerSlot;
using desktop::ServerSlotPtr;
using desktop::ServiceThread;

// Registers PyInit_ondrix as the built-in module "ondrix" (when the program has it), once per
// process; must run before the interpreter starts.
void register_ondrix_inittab();

// The variables the service reads from the process environment whose values are known at
// start (its Python home under `data_dir`, and that it runs embedded): the program sets them
// before its first thread, as nothing may write the environment while threads read it.
std::vector<std::pair<std::string, std::string>> service_environment(
    const std::filesystem::path& data_dir);

// The variable the boot sets once it knows its time (VELTRANE_BOOT_TIMER_MS), put into the
// environment now with an empty value and room for any such time, so the boot replaces only its
// value later, in place, while threads read the environment. Before the first thread; false when
// the environment is sealed or the room could not be had.
inline constexpr const char* BOOT_TIMER_VARIABLE = "VELTRANE_BOOT_TIMER_MS";
inline constexpr std::size_t BOOT_TIMER_WIDTH = 24;  // "18446744073709551.615" and more
bool reserve_boot_timer_variable();

// Asks the service to stop (trigger_shutdown) and waits up to `deadline` (default:
// shutdown_deadline()) for the thread in the slot. The trigger is skipped when no interpreter
// was ever started in this process.
void shutdown_python(ServerSlotPtr server_slot,
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace veltrane::runtime
