// Opening a path that was checked, so that what is opened is what was checked: no symbolic link
// anywhere in the path is followed (a link swapped into any folder of it between the check and
// the open fails the open, where O_NOFOLLOW alone guards only the last part), and the caller
// then acts on the descriptor, never on the name again.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace veltrane::fsutil {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens the absolute `path` with `flags` (O_CLOEXEC is added) following no symbolic link in any
// of its parts: ELOOP when one is met. openat2 with RESOLVE_NO_SYMLINKS where the kernel has it
// (5.6 on), else a walk from "/" one part at a time, each opened without following a link.
std::expected<UniqueFd, std::error_code> open_no_symlinks(const std::filesystem::path& path,
                                                          int flags);

// Creates the directory `path` (and, with `parents`, the missing folders above it) through
// folders opened as open_no_symlinks does, so a link in the path is never followed. An existing
// directory at `path` is success only with `parents`, as `mkdir -p` has it.
std::expected<void, std::error_code> make_directory_no_symlinks(const std::filesystem::path& path,
                                                                bool parents);

// Reads lines from a regular file through a descriptor the caller opened and checked. A line is
// measured before it is held, so one longer than the limit is refused without ever being held
// whole; at most one copy of a line exists. "\n" ends a line; a "\r" before it is dropped.
class LineReader {
 public:
  // Refused: the line's admission said no; the reader stays where it was.
  enum class Failure { TooLong, Read, Refused };
  struct Error {
    Failure kind;
    std::error_code os;  // for Read
  };

  LineReader(UniqueFd fd, std::size_t max_line_bytes);

  // Called with a line's length before the line is held; false refuses it.
  using Admission = std::function<bool(std::size_t length)>;

  // The next line; nothing at the end of the file. With `admit`, a line is held only once it
  // said yes to the line's length.
  std::expected<std::optional<std::string>, Error> next(const Admission& admit = {});
  int fd() const { return fd_.get(); }

 private:
  std::expected<std::size_t, std::error_code> fill();

  UniqueFd fd_;
  std::size_t max_line_;
  std::string buffer_;  // read ahead of the current position: [begin_, end_)
  std::size_t begin_ = 0, end_ = 0;
  off_t offset_ = 0;  // of the byte after end_
};

}  // namespace veltrane::fsutil
