// The one place the desktop shell reaches the embedded Python runtime (boot task, set-up and
// service commands, service shutdown, built-in module registration).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop_core/app_handle.h"
#include "desktop_core/boot_progress.h"
#include "desktop_core/shutdown.h"

namespace veltrane::desktop::runtime_seam {

// Before any interpreter starts; at most once per process.
void register_ondrix_inittab();
// The service's environment variables whose values are known at start, for the program to set
// before its first thread.
std::vector<std::pair<std::string, std::string>> service_environment(
    const std::filesystem::path& data_dir);
// The room for the variable the boot sets once threads run; before the first thread.
bool reserve_boot_timer_variable();
// Plugs the desktop's machine identity into the runtime's reports.
void connect_reports();
void start_boot_task(AppPtr app, BootProgressTracker tracker, ShutdownHandles handles,
                     std::uint16_t port);
// In the runtime's member order, which the page sees as is.
std::expected<nlohmann::ordered_json, std::string> check_python_setup(AppPtr app);
std::expected<void, std::string> setup_python_environment(AppPtr app, BootProgressTracker tracker);
std::expected<void, std::string> start_python_server(AppPtr app);
// Whether this run's service runs, the value its health answer carries, and why it stopped.
nlohmann::ordered_json service_status();
// Asks the service to stop and waits for the recorded service thread up to its deadline.
void shutdown_python(ServerSlotPtr server_slot);

}  // namespace veltrane::desktop::runtime_seam
