// The fields a log record gives its ingestion row, named once. The logging library writes each
// row under these keys and the telemetry tables' schemas name their columns after them, so a key
// and its column cannot drift apart; both libraries sit above this one, and neither may use the
// other. Listed in byte order of the keys, the order a row carries them in: the row's reader
// matches them against the columns, which are in byte order too, in one pass.
#pragma once

#include <chrono>
#include <string_view>

namespace veltrane::base::log_record {

inline constexpr std::string_view SOURCE_FILE = "file";  // the caller's file, not shortened
inline constexpr std::string_view KIND = "kind";
inline constexpr std::string_view SOURCE_LINE = "line";
inline constexpr std::string_view LEVEL = "lvl";  // the level letter
inline constexpr std::string_view MESSAGE = "msg";
inline constexpr std::string_view RECORDED_AT = "recorded_at";
inline constexpr std::string_view SUBSYSTEM = "sub";
inline constexpr std::string_view TIME_OF_DAY = "ts";  // local time; no table has its column
static_assert(SOURCE_FILE < KIND && KIND < SOURCE_LINE && SOURCE_LINE < LEVEL && LEVEL < MESSAGE &&
                  MESSAGE < RECORDED_AT && RECORDED_AT < SUBSYSTEM && SUBSYSTEM < TIME_OF_DAY,
              "the keys in byte order");

// RECORDED_AT holds the record's UTC time in whole units of this since the Unix epoch; its
// column is a timestamp of the same unit.
using RecordedAtUnit = std::chrono::microseconds;

}  // namespace veltrane::base::log_record
