/*
 * Shows each record to the installed observer first and then hands it to the logger. Writers share
 * the lock and can log side by side, while set_log_observer waits until running observer calls
 * have returned. An observer must therefore not call set_log_observer or write_record itself.
 */
#include <mutex>
#include <shared_mutex>

#include "base/no_destructor.h"
#include "log_internal.h"
#include "log_observer_internal.h"
#include "quennet/logger.h"

namespace veltrane::runtime {
namespace {

std::shared_mutex& observer_lock() {
  // Every thread that logs reaches both, also while the process exits.
  static std::shared_mutex m;
  return m;
}
std::function<void(const LogRecordView&)>& observer() {
  static base::NoDestructor<std::function<void(const LogRecordView&)>> o;
  return *o;
}

}  // namespace

void set_log_observer(std::function<void(const LogRecordView&)> o) {
  std::unique_lock lock(observer_lock());
  observer() = std::move(o);
}

void write_record(LogLevel level, std::string_view message, nlohmann::json::object_t extra,
                  std::source_location where) {
  {
    // Held only for the observer call and released before the logger runs.
    std::shared_lock lock(observer_lock());
    if (observer()) {
      observer()(LogRecordView{static_cast<std::uint8_t>(level), std::string(message),
                               nlohmann::json(extra).dump()});
    }
  }
  quennet::write_log("DSK", static_cast<quennet::Level>(level), where.file_name(), where.line(),
                     message, std::move(extra), quennet::ALL);
}

}  // namespace veltrane::runtime
