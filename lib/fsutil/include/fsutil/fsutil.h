// File replacement that readers can never catch half done, for the files the program keeps
// between runs (the token file, spool files, the updater's downloads).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace veltrane::fsutil {

// Replaces the file at `path` with `bytes`: a fresh temporary file beside it (created with
// O_EXCL and no symlink followed), set to exactly `mode` whatever the umask, written and flushed
// to disk, renamed over `path`, and the folder flushed so the rename survives a crash too. A
// reader sees the old content or the new, never a mixture. A symlink at `path` is replaced by
// the file, never followed. On failure the temporary file is removed and `path` is unchanged.
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode);

// Removes the temporary files of atomic_replace for `path` that a writer which died mid-write
// left behind, once they are older than `age` (a live replace holds its file for milliseconds).
void remove_stale_temps(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace veltrane::fsutil
