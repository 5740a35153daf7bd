// Product analytics: "app:launched" from the page, the boot reports from the runtime.
#include "analytics.h"

#include <atomic>
#include <mutex>

#include "base/no_destructor.h"
#include "base/try.h"
#include "command_table.h"
#include "desktop/build_stamp.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

// The process's reports, published once by init_analytics. The analytics thread sends through
// them while the process exits, so they are never destroyed.
std::atomic<const AnalyticsReports*>& published() {
  // Null means that init_analytics has not published any reports yet.
  static std::atomic<const AnalyticsReports*> p{nullptr};
  return p;
}

const AnalyticsReports& process_reports() {
  // The acquire pairs with the release store in init_analytics: a thread that sees the pointer
  // also sees the fully built object behind it.
  if (const AnalyticsReports* r = published().load(std::memory_order_acquire)) return *r;
  // The fallback is not stored in published(), so the next call after init_analytics gets the real
  // reports. A reference kept from before that stays on the fallback, so callers look the reports
  // up anew each time.
  static const base::NoDestructor<AnalyticsReports> off;  // before init_analytics, or never
  return *off;
}

}  // namespace

AnalyticsReports::AnalyticsReports(const std::string& project_key, const std::string& host,
                                   tasks::CancelToken cancel)
    : cancel_(std::move(cancel)) {
  // A missing key or host leaves client_ null, and that null is the off switch which send() and
  // launched() test. It is a normal configuration, hence a trace record and no error.
  if (project_key.empty()) {
    dsk_log(Level::Trace, "No PostHog API key configured, telemetry disabled");
    return;
  }
  if (host.empty()) {
    dsk_log(Level::Trace, "No PostHog host configured, telemetry disabled");
    return;
  }
  client_ = std::make_shared<analytics::Client>(analytics::ClientConfig{project_key, host});
}

// Sends one event attributed to the machine; the warning names the report that failed.
void AnalyticsReports::send(const char* event, nlohmann::json properties,
                            std::string_view what) const {
  // With reporting off the event is dropped without a warning, so the boot and stop reports need
  // no check of their own. A failed capture ends here as a log record; their callers never learn
  // of it.
  if (!client_) return;
  auto sent =
      client_->capture({event, MACHINE_ID_RECORD().machine_id, std::move(properties)}, cancel_);
  if (!sent)
    dsk_log(Level::Warn, "[POSTHOG] Failed to capture " + std::string(what) + ": " + sent.error());
}

void AnalyticsReports::boot_issue(const std::string& stage, const std::string& message) const {
  nlohmann::json p = app_props();
  p["stage"] = stage;
  p["message"] = message;
  send("boot:failed", std::move(p), "boot issue");
}

void AnalyticsReports::boot_telemetry(const nlohmann::json& timings) const {
  nlohmann::json p = app_props();
  // update() overwrites equal keys, so a timing named "os" would replace the common value. It
  // throws if timings is not a JSON object.
  p.update(timings);
  send("boot:completed", std::move(p), "boot telemetry");
}

void AnalyticsReports::server_stop(const std::string& reason) const {
  nlohmann::json p = app_props();
  p["reason"] = reason;
  send("server:stopped", std::move(p), "server stop");
}

// Unlike send(), this hands a failed capture back to the caller.
std::expected<std::string, std::string> AnalyticsReports::launched() const {
  const MachineIdRecord& id = MACHINE_ID_RECORD();
  std::string machine_id = id.machine_id;
  std::string readable = id.machine_id_readable;
  dsk_log(Level::Trace, "[POSTHOG] Machine ID: " + machine_id);
  // Without a project key there is no client: the page still gets the machine id.
  if (!client_) return machine_id;
  client_->identify(machine_id);
  const BuildStamp& stamp = BUILD_STAMP();
  // The version, os and arch fields repeat those of app_props(), so a change to the common fields
  // has to be made in both places.
  nlohmann::json props = {{"name", readable},
                          {"machine_id", machine_id},
                          {"machine_id_readable", readable},
                          {"app_version", std::string(stamp.app_version)},
                          {"git_sha", std::string(stamp.git_sha)},
                          {"is_production", stamp.is_production()},
                          {"os", "linux"},
                          {"arch", "x86_64"}};
  // On failure TRY returns the error from here, and the caller gets that in place of the machine
  // id, although the id is already known.
  TRY(client_->capture({"app:launched", machine_id, std::move(props)}, cancel_));
  dsk_log(Level::Trace, "[POSTHOG] Initialized with machine_id: " + machine_id);
  return machine_id;
}

// Only the first call counts: a later one with another key or host changes nothing.
void init_analytics(const std::string& project_key, const std::string& host) {
  static std::once_flag once;
  std::call_once(once, [&] {
    static base::NoDestructor<AnalyticsReports> reports(project_key, host, analytics_cancel());
    // The store comes after the constructor has finished, so no other thread can reach half-built
    // reports.
    published().store(reports.get(), std::memory_order_release);
  });
}

// Before init_analytics this asks the fallback reports, so a pointer kept from then does not turn
// into the real client later.
std::shared_ptr<analytics::Client> analytics_client() { return process_reports().client(); }

// The token is created on first use, so it can be fetched before init_analytics, which passes this
// same one to the reports.
const tasks::CancelToken& analytics_cancel() {
  static const base::NoDestructor<tasks::CancelToken> token;
  return *token;
}

// Builds a new object on each call, so the reports can add their own fields to the result.
nlohmann::json app_props() {
  return {
      {"app_version", std::string(BUILD_STAMP().app_version)}, {"os", "linux"}, {"arch", "x86_64"}};
}

void capture_boot_issue(const std::string& stage, const std::string& message) {
  process_reports().boot_issue(stage, message);
}

void capture_boot_telemetry(const nlohmann::json& timings) {
  process_reports().boot_telemetry(timings);
}

void capture_server_stop(const std::string& reason) { process_reports().server_stop(reason); }

std::expected<std::string, std::string> posthog_initialize_machine() {
  return process_reports().launched();
}

void register_analytics_commands(CommandTable& table) {
  // With telemetry off the page's call still resolves with the machine id; it is rejected only
  // when the launch event could not be captured.
  table.add({"posthog_initialize_machine", CommandMode::Peer, {}, [](CommandCall& call) {
               auto result = posthog_initialize_machine();
               if (result)
                 call.reply->resolve(*result);
               else
                 call.reply->reject(result.error());
             }});
}

}  // namespace veltrane::desktop
