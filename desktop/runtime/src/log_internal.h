// The runtime's records: tag DSK, all targets, the caller's source position. They go to the
// logging library when the program has it, and to an observer that tests and the harness set.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

namespace veltrane::runtime {

enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

void write_record(LogLevel level, std::string_view message, nlohmann::json::object_t extra = {},
                  std::source_location where = std::source_location::current());

inline void log_error(std::string_view m,
                      std::source_location w = std::source_location::current()) {
  write_record(LogLevel::Error, m, {}, w);
}
inline void log_warn(std::string_view m, std::source_location w = std::source_location::current()) {
  write_record(LogLevel::Warn, m, {}, w);
}
inline void log_info(std::string_view m, std::source_location w = std::source_location::current()) {
  write_record(LogLevel::Info, m, {}, w);
}
inline void log_trace(std::string_view m,
                      std::source_location w = std::source_location::current()) {
  write_record(LogLevel::Trace, m, {}, w);
}

}  // namespace veltrane::runtime
