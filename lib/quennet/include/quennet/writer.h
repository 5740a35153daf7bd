// Console and file output on one background thread, the JSON-lines log file with its rotation,
// and the log-file queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::writer {

inline constexpr std::string_view LOG_FILE_NAME = "veltrane.jsonl";
inline constexpr std::uint64_t ROTATION_SIZE_BYTES = 52'428'800;
inline constexpr std::size_t MAX_ROTATIONS = 3;
inline constexpr std::chrono::seconds FILE_REOPEN_INTERVAL_SECS{60};
inline constexpr std::chrono::milliseconds CONSOLE_FLUSH_INTERVAL{25};
inline constexpr std::chrono::milliseconds FILE_FLUSH_INTERVAL{500};
inline constexpr std::uint64_t FILE_FLUSH_LINES = 200;
inline constexpr std::size_t FILE_BUFFER_SIZE = 8192;
// How long a normal exit waits for the writer to get queued lines into the file.
inline constexpr std::chrono::milliseconds EXIT_DRAIN_TIMEOUT{1000};

struct LogEntry {
  std::optional<std::string> console;  // ends in a newline
  std::optional<std::string> json;     // ends in a newline
  bool is_error = false;               // console line to standard error
  bool flush = false;                  // flush console and file right after this entry
};

// Queues one entry for the process's writer thread (started by the first call). Never waits.
void write(std::optional<std::string> console, std::optional<std::string> json, bool is_error,
           bool flush) noexcept;
void write_to_file(std::string text) noexcept;

// Waits until everything queued so far is written and flushed, or the time-out passes. Returns
// true when the writer caught up. Called at normal exit; the shutdown path may call it too.
bool drain(std::chrono::milliseconds timeout = EXIT_DRAIN_TIMEOUT) noexcept;

// VELTRANE_LOG_DIR when it is set, valid UTF-8 and not empty.
std::optional<std::filesystem::path> get_log_dir();

std::optional<std::filesystem::path> get_log_file_path();
// Rotated archives (and rotated files whose compression failed), sorted.
std::vector<std::filesystem::path> get_archived_log_files();
// Deletes the live file, the archives and leftover rotated files; returns what was deleted.
std::vector<std::filesystem::path> clear_all_logs();

// Name tests shared by the rotation's clean-up, the listing and the clearing.
bool is_archive_name(std::string_view name) noexcept;       // veltrane.<stamp>.jsonl.gz
bool is_rotated_name(std::string_view name) noexcept;       // veltrane.<stamp>.jsonl
bool is_rotation_leftover(std::string_view name) noexcept;  // either of the two

}  // namespace quennet::writer
