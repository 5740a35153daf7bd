/*
 * Measures the boot as consecutive intervals. Both storing methods take the time since `last_` and
 * then move `last_` to now, so each stage covers only what ran after the one before it, while
 * totals count from the fixed `start_`. The state has no lock, so calls on one timer must not
 * overlap.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/ascii.h"
#include "boot_timer_internal.h"
#include "log_internal.h"

namespace veltrane::runtime {
namespace {

// Clamps at 0 because the unsigned result would turn a negative difference into a huge number.
std::uint64_t micros_between(BootTimer::Clock::time_point from, BootTimer::Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// The search resumes behind the inserted value, so a value that contains its own key cannot loop
// forever. The key must not be empty.
void replace_all(std::string& text, const std::string& key, const std::string& value) {
  for (std::size_t pos = text.find(key); pos != std::string::npos;
       pos = text.find(key, pos + value.size())) {
    text.replace(pos, key.size(), value);
  }
}

}  // namespace

std::string BootTimer::format_millis(std::uint64_t micros) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(micros) / 1000.0);
  return buf;
}

std::uint64_t BootTimer::elapsed_micros() const { return micros_between(start_, Clock::now()); }

StageMillis BootTimer::stage_or_zero(const std::string& stage) const {
  auto it = stages_.find(stage);
  return it == stages_.end() ? 0 : it->second;
}

StageMillis BootTimer::record_stage(const std::string& stage) {
  auto now = Clock::now();
  // For 1234567 us the map and the return value get 1234, while the log gets "1234.567".
  std::uint64_t delta = micros_between(last_, now);
  last_ = now;
  std::uint64_t total = micros_between(start_, Clock::now());
  StageMillis delta_ms = delta / 1000;
  stages_[stage] = delta_ms;

  // Only the log shows the lowered name; `stages_` keeps the caller's spelling, which
  // stage_or_zero must match exactly.
  const std::string milestone = base::ascii_lowered(stage);
  const std::pair<std::string, std::string> extras[] = {{"name", "cbp"},
                                                        {"milestone", milestone},
                                                        {"delta", format_millis(delta)},
                                                        {"total", format_millis(total)},
                                                        {"_fmt", "timing"}};
  std::string message = "[cbp] {milestone} + {delta} ({total}) ms";
  nlohmann::json::object_t extra;
  for (const auto& [key, value] : extras) {
    replace_all(message, "{" + key + "}", value);
    extra[key] = value;
  }
  runtime_log(quennet::Level::Debug, message, std::move(extra));
  return delta_ms;
}

StageMillis BootTimer::store_stage_unlogged(const std::string& stage) {
  auto now = Clock::now();
  StageMillis ms = micros_between(last_, now) / 1000;
  last_ = now;
  stages_[stage] = ms;
  return ms;
}

}  // namespace veltrane::runtime
