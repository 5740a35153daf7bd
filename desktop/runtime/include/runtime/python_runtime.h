// The service thread "python-server" running the application service inside the embedded
// interpreter, the registration of the built-in `ondrix` module, and the orderly shutdown.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop_core/shutdown.h"
#include "runtime/host.h"

namespace veltrane::runtime {

using desktop::ServerSlot;
using desktop::ServerSlotPtr;
using desktop::ServiceThread;

// Registers PyInit_ondrix as the built-in module "ondrix" (when the program has it), once per
// process; must run before the interpreter starts.
void register_ondrix_inittab();
bool ondrix_builtin_available();

std::filesystem::path venv_site_dir(const std::filesystem::path& venv,
                                    const std::string& python_dir);
std::optional<std::filesystem::path> find_wheel_file(const std::filesystem::path& resource_dir);

// Prepares the environment variables and starts the service thread. Refused while another
// service thread of this process still runs.
std::expected<ServiceThread, std::string> start_python_server(AppPtr app);
bool python_server_running();

// Asks the service to stop (trigger_shutdown) and waits up to `deadline` (default:
// shutdown_deadline()) for the thread in the slot. The trigger is skipped when no interpreter
// was ever started in this process.
inline constexpr std::chrono::seconds SHUTDOWN_DEADLINE{120};
// SHUTDOWN_DEADLINE, or VELTRANE_OVERRIDE_SHUTDOWN_DEADLINE_MS in test builds.
std::chrono::milliseconds shutdown_deadline();
void shutdown_python(ServerSlotPtr server_slot,
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt);
void wait_for_python_shutdown(ServiceThread handle, std::chrono::milliseconds deadline);

// The build record published to the service as veltrane.desktop_build_stamp.
struct BuildStampValues {
  std::string build_type;
  std::string app_version;
  std::string git_sha;
  std::string stamp_epoch;
};
// The values in force: those the program set with set_build_stamp_values, else the build
// settings of this library (build type, app version, source revision, configure time).
BuildStampValues build_stamp_values();
// The desktop passes its own build record, so the service sees exactly the program's.
void set_build_stamp_values(BuildStampValues values);

}  // namespace veltrane::runtime
