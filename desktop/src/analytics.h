// Product analytics of the desktop program: the process's capture client (none without a
// project key), the launch command and the boot reports the runtime sends through its hooks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "analytics/analytics.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {

class CommandTable;

// The reports of one analytics client: the boot reports, the service's end and "app:launched",
// each attributed to the machine. Without a project key or host there is no client and every
// report returns at once. The process sends through the one `init_analytics` makes; a test makes
// its own with its host and cancel token.
class AnalyticsReports {
 public:
  AnalyticsReports() = default;
  // Without either value analytics stays off, and a trace record says so.
  AnalyticsReports(const std::string& project_key, const std::string& host,
                   tasks::CancelToken cancel);

  // Null when analytics is off.
  const std::shared_ptr<analytics::Client>& client() const { return client_; }

  // Each logs a warning when the capture fails and never fails its caller.
  void boot_issue(const std::string& stage, const std::string& message) const;
  void boot_telemetry(const nlohmann::json& timings) const;
  void server_stop(const std::string& reason) const;

  // "app:launched"; the result is the machine id, or the client's error text.
  std::expected<std::string, std::string> launched() const;

 private:
  void send(const char* event, nlohmann::json properties, std::string_view what) const;

  std::shared_ptr<analytics::Client> client_;
  tasks::CancelToken cancel_;
};

// Builds the process's reports from the project key and host, once: the client is registered
// at start-up and kept for the life of the process, so later calls change nothing.
void init_analytics(const std::string& project_key, const std::string& host);
// The process's client, or null when analytics is off.
std::shared_ptr<analytics::Client> analytics_client();
// Cancelled at exit: a capture still under way then ends at once.
const tasks::CancelToken& analytics_cancel();

// app_version, os, arch.
nlohmann::json app_props();

// The process's reports (see AnalyticsReports).
void capture_boot_issue(const std::string& stage, const std::string& message);
void capture_boot_telemetry(const nlohmann::json& timings);
void capture_server_stop(const std::string& reason);
std::expected<std::string, std::string> posthog_initialize_machine();

void register_analytics_commands(CommandTable& table);

}  // namespace veltrane::desktop
