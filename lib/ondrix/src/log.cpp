#include <mutex>
#include <string>

#include "base/no_destructor.h"
#include "log_internal.h"
#include "quennet/logger.h"

namespace ondrix::log {
namespace {
std::mutex g_mu;
// Worker threads still log while the process exits.
Observer& held_observer() {
  static veltrane::base::NoDestructor<Observer> held;
  return *held;
}

// The source path as the records name it, e.g. "lib/ondrix/src/inference".
std::string module_path(const char* file) {
  std::string_view f(file);
  auto pos = f.find("lib/ondrix/");
  if (pos != std::string_view::npos) f.remove_prefix(pos);
  if (auto dot = f.rfind('.'); dot != std::string_view::npos) f = f.substr(0, dot);
  return std::string(f);
}
}  // namespace

void write(Level level, std::string_view message, std::source_location where) {
  {
    std::lock_guard lock(g_mu);
    if (const Observer& observer = held_observer()) observer(level, message);
  }
  quennet::write_log(TAG, static_cast<quennet::Level>(level), module_path(where.file_name()),
                     where.line(), message, {}, quennet::ALL);
}

void set_observer(Observer observer) {
  std::lock_guard lock(g_mu);
  held_observer() = std::move(observer);
}

}  // namespace ondrix::log
