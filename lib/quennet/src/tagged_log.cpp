#include "quennet/tagged_log.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/no_destructor.h"

namespace quennet {
namespace {

// The observers of every log that has one. Tests set them; records look here only while their
// log has one, so the usual record takes no lock.
struct Observers {
  std::mutex mu;
  std::vector<std::pair<const TaggedLog*, RecordObserver>> by_log;
};

Observers& observers() {
  // Threads still log while the process exits.
  static veltrane::base::NoDestructor<Observers> o;
  return *o;
}

}  // namespace

void TaggedLog::operator()(Level level, std::string_view message, ExtraMap&& extra,
                           std::source_location where) const noexcept {
  if (observed_.load(std::memory_order_acquire)) {
    Observers& all = observers();
    try {
      std::lock_guard lock(all.mu);
      for (const auto& [log, observer] : all.by_log)
        if (log == this) observer(ObservedRecord{level, message, extra});
    } catch (...) {
    }
  }
  const std::string_view file = file_name_ ? file_name_(where.file_name()) : where.file_name();
  write_log(tag_, level, file, where.line(), message, std::move(extra), ALL);
}

void TaggedLog::set_observer(RecordObserver observer) const {
  Observers& all = observers();
  std::lock_guard lock(all.mu);
  std::erase_if(all.by_log, [this](const auto& entry) { return entry.first == this; });
  const bool observed = static_cast<bool>(observer);
  if (observed) all.by_log.emplace_back(this, std::move(observer));
  observed_.store(observed, std::memory_order_release);
}

}  // namespace quennet
