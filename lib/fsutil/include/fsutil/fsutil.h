// File replacement that readers can never catch half done, for the files the program keeps
// between runs (the token file, spool files, the updater's downloads).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltrane::fsutil {

// Replaces the file at `path` with `bytes`: a fresh temporary file beside it (created with
// O_EXCL and no symlink followed), set to exactly `mode` whatever the umask, written and flushed
// to disk, renamed over `path`, and the folder flushed so the rename survives a crash too. A
// reader sees the old content or the new, never a mixture. A symlink at `path` is replaced by
// the file, never followed. On failure the temporary file is removed and `path` is unchanged.
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path,
                                                    std::string_view bytes, mode_t mode);

// The streamed form of atomic_replace, for content too large to hold in memory: bytes go to the
// temporary file as they arrive, can be read back from it for a check, and commit() renames it
// over the target. Dropped without commit(), the temporary file is removed and the target is
// unchanged.
class PendingReplace {
 public:
  static std::expected<PendingReplace, std::error_code> create(const std::filesystem::path& path,
                                                               mode_t mode);
  PendingReplace(PendingReplace&& other) noexcept;
  PendingReplace& operator=(PendingReplace&& other) noexcept;
  ~PendingReplace();

  std::expected<void, std::error_code> write(std::string_view bytes);
  // Reads what was written, from `offset` on, into `buffer`; 0 at the end.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                      std::span<char> buffer) const;
  std::uint64_t size() const { return size_; }
  // Flushes the file to disk, renames it over the target and flushes the folder. `before_rename`
  // runs once the new content is on disk and before any name leads to it (the token store
  // empties the file it replaces there).
  std::expected<void, std::error_code> commit(const std::function<void()>& before_rename = {});

 private:
  PendingReplace(int fd, std::filesystem::path target, std::filesystem::path temp, mode_t mode)
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)), mode_(mode) {}
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path target_, temp_;
  mode_t mode_ = 0;
  std::uint64_t size_ = 0;
};

// Writes all of `data` to `fd`, going on after short writes and interruptions; false with errno
// set when a write fails.
bool write_all(int fd, std::string_view data);

// Whether read_small_file follows a symbolic link at the path's last part.
enum class LastLink { Follow, Refuse };

// The bytes of the regular file at `path`, for the small files a program keeps or reads at start
// (identity files, a record of its own). Nothing but a regular file is read: a FIFO or a device
// is refused without blocking and without reading a byte (ENXIO, or EISDIR for a folder), so a
// planted pipe cannot hold the caller and a link to /dev/zero cannot fill its memory; a file
// longer than `limit` bytes is refused (EFBIG) once limit + 1 bytes are read, whatever it claims
// as its size. With LastLink::Refuse a symbolic link at `path` is refused too (ELOOP).
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path,
                                                            std::size_t limit,
                                                            LastLink link = LastLink::Follow);

// Removes the temporary files of atomic_replace and PendingReplace for `path` that a writer which
// died mid-write left behind, once they are older than `age` (a live replace holds its file for
// milliseconds).
void remove_stale_temps(const std::filesystem::path& path, std::chrono::seconds age);

// The temporary files of atomic_replace and PendingReplace for `path` now beside it (regular
// files only, no link followed), whatever their age or writer.
std::vector<std::filesystem::path> temps_of(const std::filesystem::path& path);

}  // namespace veltrane::fsutil
