/*
 * Passes the runtime's reports to functions installed by the program. Each call copies its hook
 * out of one shared, locked table and runs the copy; with no hook set, a report becomes a trace
 * line and the machine identity is read from the process environment.
 */
#include "runtime/reports.h"

#include <cstdlib>
#include <mutex>

#include "base/no_destructor.h"
#include "log_internal.h"
#include "procenv/procenv.h"

namespace veltrane::runtime {
namespace {

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
// Never destroyed, so a thread still reporting while the process exits finds the table intact.
ReportHooks& hooks() {
  static base::NoDestructor<ReportHooks> h;
  return *h;
}
// Returns a copy and releases the lock before the caller runs it, so a hook may itself report or
// replace the table without deadlock.
template <class F>
F hook(F ReportHooks::* member) {
  std::lock_guard lock(hooks_lock());
  return hooks().*member;
}

}  // namespace

// Replaces the whole table: hooks left empty in `h` return to their fallbacks, and a call that
// already copied an old hook may still run it afterwards.
void set_report_hooks(ReportHooks h) {
  std::lock_guard lock(hooks_lock());
  hooks() = std::move(h);
}

void capture_boot_issue(AppHandle& app, const std::string& stage, const std::string& message) {
  if (auto f = hook(&ReportHooks::capture_boot_issue)) return f(app, stage, message);
  runtime_log(quennet::Level::Trace,
              "boot issue (analytics not connected): " + stage + ": " + message);
}

void capture_boot_telemetry(AppHandle& app, const BootTelemetry& v) {
  if (auto f = hook(&ReportHooks::capture_boot_telemetry)) return f(app, v);
  runtime_log(quennet::Level::Trace, "boot telemetry (analytics not connected): total " +
                                         std::to_string(v.total_ms) + " ms");
}

void capture_server_stop(AppHandle& app, const std::string& reason) {
  if (auto f = hook(&ReportHooks::capture_server_stop)) return f(app, reason);
  runtime_log(quennet::Level::Trace, "server stop (analytics not connected): " + reason);
}

void start_log_sync(std::string api_base, std::string bearer_key, std::string ingest_url) {
  if (auto f = hook(&ReportHooks::start_log_sync)) {
    return f(std::move(api_base), std::move(bearer_key), std::move(ingest_url));
  }
  // The arguments, a bearer key among them, stay out of the log.
  runtime_log(quennet::Level::Trace, "log sync not connected in this program");
}

void report_boot_stopped(const std::string& step, const std::string& text) {
  if (auto f = hook(&ReportHooks::boot_stopped)) return f(step, text);
  runtime_log(quennet::Level::Trace, "boot stopped (no terminal connected): " + step + ": " + text);
}

std::pair<std::string, std::string> machine_identity() {
  if (auto f = hook(&ReportHooks::machine_identity)) return f();
  return {procenv::get_or_empty("VELTRANE_MACHINE_ID"),
          procenv::get_or_empty("VELTRANE_MACHINE_ID_READABLE")};
}

}  // namespace veltrane::runtime
