// Record layouts: the coloured console line and the JSON-lines object of each record kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quennet/logger.h"

namespace quennet::layout {

inline constexpr std::string_view COLOR_ERROR = "\x1b[38;2;255;69;0m";
inline constexpr std::string_view COLOR_WARN = "\x1b[38;2;255;140;0m";
inline constexpr std::string_view COLOR_INFO = "\x1b[38;2;50;205;50m";
inline constexpr std::string_view COLOR_DEBUG = "\x1b[38;2;65;105;225m";
inline constexpr std::string_view COLOR_TRACE = "\x1b[38;2;153;50;204m";
inline constexpr std::string_view COLOR_CYAN = "\x1b[38;2;0;255;255m";
inline constexpr std::string_view COLOR_GRAY = "\x1b[38;2;85;85;85m";
inline constexpr std::string_view COLOR_RESET = "\x1b[0m";

std::string_view level_color(Level level) noexcept;

// Local time of day "%H:%M:%S" plus six digits of microseconds.
std::string time_text(std::chrono::system_clock::time_point when);
std::string time_text_now();
// The same text in place, for a record's lines: no allocation, and the hours, minutes and seconds
// are formatted once per second per thread.
class TimeText {
 public:
  static constexpr std::size_t SIZE = 15;
  explicit TimeText(std::chrono::system_clock::time_point when) noexcept;
  static TimeText now() noexcept;
  std::string_view view() const noexcept { return {text_, SIZE}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: the text itself

 private:
  char text_[SIZE];
};

// The part after the last '/' or '\'.
std::string_view extract_filename(std::string_view file) noexcept;

std::string format_value(const nlohmann::json& value);
void append_value(std::string& out, const nlohmann::json& value);
// The shortest text that reads back to the same double, with a bare exponent; null if not finite.
void append_double(std::string& out, double value);
// Appends the compact JSON text of a value (strings escaped, invalid UTF-8 replaced).
void append_json(std::string& out, const nlohmann::json& value);

struct RenderedMessage {
  std::string text;
  std::vector<std::string_view> referenced_keys;  // views into the lookup map's keys
};
// Placeholder substitution: the plain form writes the value text alone; the console form wraps it
// in cyan and returns to the level colour.
RenderedMessage format_plain_message(std::string_view message, const ExtraMap& lookup);
// The same over two maps without merging them: a name in `first` wins over `second`.
RenderedMessage format_plain_message(std::string_view message, const ExtraMap& first,
                                     const ExtraMap& second);
RenderedMessage format_console_message(std::string_view message, const ExtraMap& lookup,
                                       Level level);
std::string strip_param_markers(std::string_view message);
void append_stripped(std::string& out, std::string_view message);
std::string format_unreferenced_extra(const ExtraMap& extra,
                                      const std::vector<std::string_view>& skip, Level level);
void append_unreferenced_extra(std::string& out, const ExtraMap& extra,
                               std::span<const std::string_view> skip, Level level);

// What every layout reads of a record; the time text is passed in so each line reads the clock.
struct Record {
  std::string_view subsystem;
  Level level = Level::Info;
  std::string_view file;
  std::uint32_t line = 0;
  std::string_view message;
};

// Each layout's lines, appended to a buffer the caller keeps (the record pipeline reuses one per
// thread), and the same as new texts.
std::string format_console(const Record& rec, const ExtraMap& extra, std::string_view ts);
std::string format_json(const Record& rec, const ExtraMap& extra, std::string_view ts);
void append_console(std::string& out, const Record& rec, const ExtraMap& extra,
                    std::string_view ts);
void append_json_line(std::string& out, const Record& rec, const ExtraMap& extra,
                      std::string_view ts);

struct TimingFields {
  std::string name = "unknown";
  std::string milestone = "unknown";
  std::string delta = "0.000";
  std::string total = "0.000";
};
// Removes the four timing keys from the map; a key whose value is not a string takes the default.
TimingFields take_timing_fields(ExtraMap& extra);
std::string format_console_timing(const Record& rec, const TimingFields& timing,
                                  const ExtraMap& rest, std::string_view ts);
std::string format_json_timing(const Record& rec, const TimingFields& timing, const ExtraMap& rest,
                               std::string_view ts);
void append_console_timing(std::string& out, const Record& rec, const TimingFields& timing,
                           const ExtraMap& rest, std::string_view ts);
void append_json_timing(std::string& out, const Record& rec, const TimingFields& timing,
                        const ExtraMap& rest, std::string_view ts);

struct HttpFields {
  std::string addr = "unknown";
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::optional<double> latency_ms;
};
HttpFields http_fields(const ExtraMap& extra);
std::string format_console_http(const Record& rec, const HttpFields& http, std::string_view ts);
std::string format_json_http(const Record& rec, const HttpFields& http, std::string_view ts);
void append_console_http(std::string& out, const Record& rec, const HttpFields& http,
                         std::string_view ts);
void append_json_http(std::string& out, const Record& rec, const HttpFields& http,
                      std::string_view ts);

}  // namespace quennet::layout
