// Console and file output on one background thread, the JSON-lines log file and the log-file
// queries: what other components call. The writer's parts and constants are in src/.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quennet::writer {

// How long a normal exit waits for the writer to get queued lines into the file.
inline constexpr std::chrono::milliseconds EXIT_DRAIN_TIMEOUT{1000};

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

}  // namespace quennet::writer
