#include "quennet/ingest.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "layout_internal.h"
#include "quennet/logger.h"

namespace quennet::ingest {
namespace {

// Set once and kept for the life of the process, so readers take no lock.
// The process's share of the sink, never released.
std::atomic<std::shared_ptr<LogRowSink>*> g_sink{nullptr};
std::atomic<bool> g_enabled{false};

}  // namespace

bool install_log_sink(std::shared_ptr<LogRowSink> sink) noexcept {
  if (!sink) return false;
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_sink.load(std::memory_order_acquire) != nullptr) return false;
  // The process keeps its share for good: the sink is never torn down before exit.
  g_sink.store(new std::shared_ptr<LogRowSink>(std::move(sink)), std::memory_order_release);
  g_enabled.store(true, std::memory_order_release);
  return true;
}

bool enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      nlohmann::json::object_t extra) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  RowEntry row;
  row.level = level;
  auto& c = row.columns;
  c.emplace("kind", std::string(kind));
  c.emplace("recorded_at",
            static_cast<std::int64_t>(duration_cast<microseconds>(now.time_since_epoch()).count()));
  c.emplace("ts", layout::time_text(now));
  c.emplace("lvl", std::string(1, level_letter(level_from_u8(level))));
  c.emplace("sub", std::string(subsystem));
  c.emplace("file", std::string(file));
  c.emplace("line", line);
  c.emplace("msg", std::string(message));
  row.maps.push_back(std::move(extra));
  return row;
}

void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              nlohmann::json::object_t extra) noexcept {
  const std::shared_ptr<LogRowSink>* owner = g_sink.load(std::memory_order_acquire);
  if (owner == nullptr) return;
  LogRowSink* sink = owner->get();
  if (sink->stopped()) return;
  try {
    sink->push(make_log_row(level, subsystem, file, line, message, kind, std::move(extra)));
  } catch (...) {
    // The hand-off reports nothing back; a row that cannot be built is dropped.
  }
}

}  // namespace quennet::ingest
