// Product analytics: "app:launched" from the page, the boot reports from the runtime.
#include "analytics.h"

#include <mutex>

#include "base/no_destructor.h"
#include "command_table.h"
#include "desktop/build_stamp.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

struct ClientCell {
  std::once_flag once;
  std::shared_ptr<analytics::Client> client;
};

ClientCell& cell() {
  // The analytics thread sends with it while the process exits.
  static base::NoDestructor<ClientCell> c;
  return *c;
}

// Sends one event attributed to the machine; the warning names the report that failed.
void send_report(const char* event, nlohmann::json properties, std::string_view what) {
  auto client = analytics_client();
  if (!client) return;
  auto sent = client->capture({event, MACHINE_ID_RECORD().machine_id, std::move(properties)},
                              analytics_cancel());
  if (!sent)
    dsk_log(Level::Warn, "[POSTHOG] Failed to capture " + std::string(what) + ": " + sent.error());
}

}  // namespace

void init_analytics(const std::string& project_key, const std::string& host) {
  std::call_once(cell().once, [&] {
    if (project_key.empty()) {
      dsk_log(Level::Trace, "No PostHog API key configured, telemetry disabled");
      return;
    }
    if (host.empty()) {
      dsk_log(Level::Trace, "No PostHog host configured, telemetry disabled");
      return;
    }
    cell().client = std::make_shared<analytics::Client>(analytics::ClientConfig{project_key, host});
  });
}

std::shared_ptr<analytics::Client> analytics_client() { return cell().client; }

const tasks::CancelToken& analytics_cancel() {
  static const base::NoDestructor<tasks::CancelToken> token;
  return *token;
}

nlohmann::json app_props() {
  return {
      {"app_version", std::string(BUILD_STAMP().app_version)}, {"os", "linux"}, {"arch", "x86_64"}};
}

void capture_boot_issue(const std::string& stage, const std::string& message) {
  nlohmann::json p = app_props();
  p["stage"] = stage;
  p["message"] = message;
  send_report("boot:failed", std::move(p), "boot issue");
}

void capture_boot_telemetry(const nlohmann::json& timings) {
  nlohmann::json p = app_props();
  p.update(timings);
  send_report("boot:completed", std::move(p), "boot telemetry");
}

void capture_server_stop(const std::string& reason) {
  nlohmann::json p = app_props();
  p["reason"] = reason;
  send_report("server:stopped", std::move(p), "server stop");
}

std::expected<std::string, std::string> posthog_initialize_machine() {
  const MachineIdRecord& id = MACHINE_ID_RECORD();
  std::string machine_id = id.machine_id;
  std::string readable = id.machine_id_readable;
  dsk_log(Level::Trace, "[POSTHOG] Machine ID: " + machine_id);
  // Without a project key there is no client: the page still gets the machine id.
  auto client = analytics_client();
  if (!client) return machine_id;
  client->identify(machine_id);
  const BuildStamp& stamp = BUILD_STAMP();
  nlohmann::json props = {{"name", readable},
                          {"machine_id", machine_id},
                          {"machine_id_readable", readable},
                          {"app_version", std::string(stamp.app_version)},
                          {"git_sha", std::string(stamp.git_sha)},
                          {"is_production", stamp.is_production()},
                          {"os", "linux"},
                          {"arch", "x86_64"}};
  auto sent = client->capture({"app:launched", machine_id, std::move(props)}, analytics_cancel());
  if (!sent) return std::unexpected(sent.error());
  dsk_log(Level::Trace, "[POSTHOG] Initialized with machine_id: " + machine_id);
  return machine_id;
}

void register_analytics_commands(CommandTable& table) {
  table.add({"posthog_initialize_machine", CommandMode::Async, {}, [](CommandCall& call) {
               auto result = posthog_initialize_machine();
               if (result)
                 call.reply->resolve(*result);
               else
                 call.reply->reject(result.error());
             }});
}

}  // namespace veltrane::desktop
