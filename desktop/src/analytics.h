// Product analytics of the desktop program: the process's capture client (none without a
// project key), the launch command and the boot reports the runtime sends through its hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "analytics/analytics.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {

class CommandTable;

// Builds the process's client from the project key and host (once; later calls change
// nothing). Without either, analytics stays off and a trace record says so.
void init_analytics(const std::string& project_key, const std::string& host);
// The process's client, or null when analytics is off.
std::shared_ptr<analytics::Client> analytics_client();
// Cancelled at exit: a capture still under way then ends at once.
const tasks::CancelToken& analytics_cancel();

// app_version, os, arch.
nlohmann::json app_props();

// The senders; each logs a warning when the capture fails and never fails its caller.
void capture_boot_issue(const std::string& stage, const std::string& message);
void capture_boot_telemetry(const nlohmann::json& timings);
void capture_server_stop(const std::string& reason);

// "app:launched"; the result is the machine id, or the client's error text.
std::expected<std::string, std::string> posthog_initialize_machine();

void register_analytics_commands(CommandTable& table);

}  // namespace veltrane::desktop
