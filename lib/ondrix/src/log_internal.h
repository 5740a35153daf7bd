// The library's one road to the logging library: every record goes out under the tag "ODX".
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ondrix::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

inline constexpr std::string_view TAG = "ODX";

void write(Level level, std::string_view message,
           std::source_location where = std::source_location::current());

// Tests see every record here as well (level and message); pass nullptr to stop.
using Observer = std::function<void(Level, std::string_view)>;
void set_observer(Observer observer);

}  // namespace ondrix::log
