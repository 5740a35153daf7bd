// Seams to the parts of the desktop shell that the boot reports to: product analytics (boot
// issues, boot telemetry, service stop), the log-sync thread and the machine identity. Until the
// desktop plugs its own implementations in, the defaults only log what would have been sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "runtime/host.h"

namespace veltrane::runtime {

struct BootTelemetry {
  std::uint64_t total_ms = 0;
  std::uint64_t server_spawn_ms = 0;
  std::uint64_t http_ready_ms = 0;
  std::uint64_t copy_python_ms = 0;
  std::uint64_t download_uv_ms = 0;
  std::uint64_t create_venv_ms = 0;
  std::uint64_t install_wheel_ms = 0;
};

struct ReportHooks {
  // "boot:failed" with stage and message.
  std::function<void(AppHandle&, const std::string& stage, const std::string& message)>
      capture_boot_issue;
  // "boot:completed" with the seven values.
  std::function<void(AppHandle&, const BootTelemetry&)> capture_boot_telemetry;
  // "server:stopped" with the reason ("python_thread_exit").
  std::function<void(AppHandle&, const std::string& reason)> capture_server_stop;
  // Body of the log-sync thread: product API base, bearer key, ingestion endpoint.
  std::function<void(std::string api_base, std::string bearer_key, std::string ingest_url)>
      start_log_sync;
  // The machine identity record (identifier, readable identifier), computed on first use.
  std::function<std::pair<std::string, std::string>()> machine_identity;
  // The boot ended without a service: the step that failed, named as the start page names its
  // steps, and the text the page shows, for whoever can see only the program's terminal.
  std::function<void(const std::string& step, const std::string& text)> boot_stopped;
};

// Replaces the hooks; an empty member keeps the logging default for that report.
void set_report_hooks(ReportHooks hooks);

void capture_boot_issue(AppHandle& app, const std::string& stage, const std::string& message);
void capture_boot_telemetry(AppHandle& app, const BootTelemetry& values);
void capture_server_stop(AppHandle& app, const std::string& reason);
void start_log_sync(std::string api_base, std::string bearer_key, std::string ingest_url);
void report_boot_stopped(const std::string& step, const std::string& text);
// Default: the VELTRANE_MACHINE_ID / VELTRANE_MACHINE_ID_READABLE already in the environment.
std::pair<std::string, std::string> machine_identity();

}  // namespace veltrane::runtime
