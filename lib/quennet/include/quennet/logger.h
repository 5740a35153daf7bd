// Per-subsystem loggers, levels, targets and the process-wide write policy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "quennet/extra_map.h"

namespace quennet {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

inline constexpr std::uint8_t LEVEL_ERROR = 0;
inline constexpr std::uint8_t LEVEL_WARN = 1;
inline constexpr std::uint8_t LEVEL_INFO = 2;
inline constexpr std::uint8_t LEVEL_DEBUG = 3;
inline constexpr std::uint8_t LEVEL_TRACE = 4;

// 0 to 4 map to themselves; any other outside byte is read as Info.
Level level_from_u8(std::uint8_t value) noexcept;
// E, W, I, D or T.
char level_letter(Level level) noexcept;

struct LogTargets {
  bool mirefold = true;  // the ingestion sink
  bool console = true;
  bool file = true;
};
inline constexpr LogTargets ALL{true, true, true};
inline constexpr LogTargets LOCAL{false, true, true};

struct LogWritePolicy {
  std::vector<std::string> blocked_subsystems;
  bool console = true;
  bool file = true;
  bool operator==(const LogWritePolicy&) const = default;
};

// A logger names the subsystem tag its records carry; tags are compared byte for byte.
class Logger {
 public:
  explicit Logger(std::string subsystem) : subsystem_(std::move(subsystem)) {}

  const std::string& subsystem() const noexcept { return subsystem_; }

  // The one routine every record passes through; never fails and never blocks on I/O.
  void log_at(Level level, std::string_view file, std::uint32_t line, std::string_view message,
              ExtraMap&& extra, LogTargets targets) const noexcept;

  // These report the library's own fixed source position, as callers without one expect.
  void log(Level level, std::string_view message, ExtraMap&& extra) const noexcept;
  void error(std::string_view message) const noexcept;
  void warn(std::string_view message) const noexcept;
  void info(std::string_view message) const noexcept;
  void debug(std::string_view message) const noexcept;
  void trace(std::string_view message) const noexcept;

 private:
  std::string subsystem_;
};

// The fixed source position of Logger::log and the level shorthands above.
inline constexpr std::string_view LOGGER_DEFAULT_FILE = "lib/quennet/src/lib";
inline constexpr std::uint32_t LOGGER_DEFAULT_LINE = 124;

Logger register_logger(std::string_view subsystem);

// The entry used by the rest of the system: a temporary logger for the tag.
void write_log(std::string_view subsystem, Level level, std::string_view file, std::uint32_t line,
               std::string_view message, ExtraMap&& extra, LogTargets targets) noexcept;

void set_write_policy(LogWritePolicy policy);
LogWritePolicy current_write_policy();
// Null values remove keys; other values insert or replace; keys not named keep their values.
void set_client_fields(ExtraMap fields);
ExtraMap current_client_fields();

// Shorthands that record the caller's own source position; log_local skips the ingestion sink.
void log_error(std::string_view subsystem, std::string_view message, ExtraMap&& extra = {},
               std::source_location where = std::source_location::current()) noexcept;
void log_warn(std::string_view subsystem, std::string_view message, ExtraMap&& extra = {},
              std::source_location where = std::source_location::current()) noexcept;
void log_info(std::string_view subsystem, std::string_view message, ExtraMap&& extra = {},
              std::source_location where = std::source_location::current()) noexcept;
void log_debug(std::string_view subsystem, std::string_view message, ExtraMap&& extra = {},
               std::source_location where = std::source_location::current()) noexcept;
void log_trace(std::string_view subsystem, std::string_view message, ExtraMap&& extra = {},
               std::source_location where = std::source_location::current()) noexcept;
void log_local(std::string_view subsystem, Level level, std::string_view message,
               ExtraMap&& extra = {},
               std::source_location where = std::source_location::current()) noexcept;

}  // namespace quennet
