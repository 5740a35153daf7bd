// The service thread's pieces that only the runtime and its tests use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/python_runtime.h"

namespace veltrane::runtime {

std::filesystem::path venv_site_dir(const std::filesystem::path& venv,
                                    const std::string& python_dir);
std::optional<std::filesystem::path> find_wheel_file(const std::filesystem::path& resource_dir);

// Prepares the environment variables and starts the service thread. While a service thread of
// this process still runs, it starts nothing and answers no handle.
std::expected<std::optional<ServiceThread>, std::string> start_python_server(AppPtr app);
// The boot's elapsed time (milliseconds as text) that the next service started finds as
// VELTRANE_BOOT_TIMER_MS in its os.environ.
void set_boot_timer_millis(std::string millis);

// The service port of this run (the boot notes it), named when the service stops.
void note_service_port(std::uint16_t port);
// The port noted, 0 before the boot noted one.
std::uint16_t noted_service_port();
// What the health waits know of the service of the last start.
struct ServiceState {
  bool started = false;  // a service thread was started in this process
  bool running = false;  // and its service has not ended
  // Once it ended: another program listened on the port then (the service could not bind it).
  bool port_in_use = false;
  // Once it ended: the text the boot logs and the page shows, naming the port.
  std::optional<std::string> stopped;
};
ServiceState service_state();
std::string service_stopped_text(const std::string& reason, std::uint16_t port, bool port_in_use);

// The shutdown deadline and the wait shutdown_python does.
inline constexpr std::chrono::seconds SHUTDOWN_DEADLINE{120};
// SHUTDOWN_DEADLINE, or VELTRANE_OVERRIDE_SHUTDOWN_DEADLINE_MS in test builds.
std::chrono::milliseconds shutdown_deadline();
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
