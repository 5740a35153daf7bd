/*
 * Opens files and makes folders through descriptors held step by step, so that a symbolic link
 * stops the way, and splits an open file into lines. open_no_symlinks prefers one openat2 call and
 * falls back to a walk, which shares its helpers with make_directory_no_symlinks. LineReader::next
 * serves lines from a buffer that fill() tops up, and changes to measuring first and reading
 * second once a line outgrows that buffer. Its position lives in begin_, end_ and offset_, not in
 * the descriptor.
 */
#include "fsutil/nolinks.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/try.h"
#include "nolinks_internal.h"

namespace veltrane::fsutil {

namespace fs = std::filesystem;

namespace {

// Read ahead of a line reader, and the piece it scans a long line in.
constexpr std::size_t READ_AHEAD = 64 * 1024;

std::error_code os_error(int err) { return {err, std::generic_category()}; }

// The parts of an absolute path below "/", without empty and "." parts.
std::expected<std::vector<std::string>, std::error_code> parts_of(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(os_error(EINVAL));
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    // "/a/./b/" gives "a" and "b", and "/" gives no parts at all, which callers must handle. ".."
    // is kept and opened like any other folder name.
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// A link met where a folder was expected: ENOTDIR from the open, ELOOP as the reason.
int link_or(int dir, const std::string& name, int err) {
  struct stat st{};
  // This look comes after the open has failed and merely picks the error code; nothing is opened
  // on the strength of it.
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return ELOOP;
  return err;
}

std::expected<UniqueFd, std::error_code> open_folder(int dir, const std::string& name) {
  // O_PATH needs no read permission on the folder, and the descriptor still serves as the starting
  // point for openat and mkdirat.
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(link_or(dir, name, errno)));
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_root() {
  const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return UniqueFd(fd);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

std::expected<UniqueFd, std::error_code> open_no_symlinks_openat2(const fs::path& path, int flags) {
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(os_error(errno));
  return UniqueFd(static_cast<int>(fd));
}

// For "/a/b/c", "a" and "b" are opened as folders and "c" with the caller's flags, each relative
// to the descriptor before it. A folder renamed or swapped for a link after its step therefore no
// longer affects the walk.
std::expected<UniqueFd, std::error_code> open_no_symlinks_walk(const fs::path& path, int flags) {
  ASSIGN_OR_RETURN(auto parts, parts_of(path));
  if (parts.empty()) {
    const int fd = ::open("/", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return UniqueFd(fd);
  }
  ASSIGN_OR_RETURN(auto dir, open_root());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    ASSIGN_OR_RETURN(dir, open_folder(dir.get(), parts[i]));
  }
  const std::string& last = parts.back();
  const int fd = ::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(link_or(dir.get(), last, errno)));
  UniqueFd out(fd);
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
  struct stat st{};
  if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(os_error(ELOOP));
  return out;
}

}  // namespace detail

std::expected<UniqueFd, std::error_code> open_no_symlinks(const fs::path& path, int flags) {
  if (!path.is_absolute()) return std::unexpected(os_error(EINVAL));
  // Kernels before 5.6 lack openat2; some sandboxes refuse unknown calls with EPERM.
  static std::atomic<bool> openat2_works{true};
  if (openat2_works.load(std::memory_order_relaxed)) {
    auto fd = detail::open_no_symlinks_openat2(path, flags);
    // Other errors, ELOOP among them, are the real answer and go back to the caller. After ENOSYS
    // or EPERM the whole process keeps to the walk; relaxed order is enough because the flag
    // guards no other data, and a racing thread just makes one more failing call.
    if (fd || (fd.error().value() != ENOSYS && fd.error().value() != EPERM)) return fd;
    openat2_works.store(false, std::memory_order_relaxed);
  }
  return detail::open_no_symlinks_walk(path, flags);
}

std::expected<void, std::error_code> make_directory_no_symlinks(const fs::path& path,
                                                                bool parents) {
  ASSIGN_OR_RETURN(auto parts, parts_of(path));
  if (parts.empty())
    return parents ? std::expected<void, std::error_code>{} : std::unexpected(os_error(EEXIST));
  ASSIGN_OR_RETURN(auto dir, open_root());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    if (last || parents) {
      // Creating comes before looking, so another process making the same folder meanwhile just
      // yields EEXIST. Without `parents` this runs for the last part alone, and a missing folder
      // above it surfaces as the error of open_folder. Folders already made stay when a later part
      // fails.
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
        if (last) return {};
      } else if (errno != EEXIST || !parents) {
        return std::unexpected(os_error(errno));
      }
    }
    // An existing part: a folder of its own, never a link to one.
    auto next = open_folder(dir.get(), name);
    // EEXIST above can also mean a plain file or a link. A file as the last part is reported as
    // EEXIST, as mkdir would, while a link keeps its ELOOP.
    if (!next)
      return std::unexpected(next.error().value() == ENOTDIR && last ? os_error(EEXIST)
                                                                     : next.error());
    if (last) return {};
    dir = std::move(*next);
  }
  return {};
}

// ---- line reader ----

LineReader::LineReader(UniqueFd fd, std::size_t max_line_bytes)
    : fd_(std::move(fd)), max_line_(max_line_bytes) {}

// Appends after end_ and returns 0 at the end of the file. The buffer must have free room, since a
// read of zero bytes would look like the end too.
std::expected<std::size_t, std::error_code> LineReader::fill() {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer_.data() + end_, buffer_.size() - end_, offset_);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      offset_ += n;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// Checks the limit first, then the admission, then copies the line. After TooLong or Refused the
// position has not moved, so another call meets the same line again. Lengths include a trailing
// "\r": "abc\r\n" counts as 4 and comes back as "abc".
std::expected<std::optional<std::string>, LineReader::Error> LineReader::next(
    const Admission& admit) {
  auto too_long = [] { return std::unexpected(Error{Failure::TooLong, {}}); };
  auto admitted = [&](std::size_t length) { return !admit || admit(length); };
  auto refused = [] { return std::unexpected(Error{Failure::Refused, {}}); };
  auto read_error = [](std::error_code ec) { return std::unexpected(Error{Failure::Read, ec}); };
  auto finish = [](std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    return std::optional<std::string>(std::move(line));
  };
  if (buffer_.empty()) buffer_.resize(READ_AHEAD);
  for (;;) {
    const char* start = buffer_.data() + begin_;
    if (const void* nl = std::memchr(start, '\n', end_ - begin_)) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      if (length > max_line_) return too_long();
      if (!admitted(length)) return refused();
      std::string line(start, length);
      begin_ += length + 1;
      return finish(std::move(line));
    }
    if (end_ - begin_ > max_line_) return too_long();
    // Moving the unread rest to the front makes room for fill(): with begin_ at 60000 and end_ at
    // 65536, 5536 bytes move and 60000 become free.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) break;  // a line longer than the read-ahead
    auto n = fill();
    if (!n) return read_error(n.error());
    if (*n == 0) {
      // Bytes left without a newline are the file's last line; its limit was checked earlier in
      // this pass.
      if (end_ == 0) return std::optional<std::string>();
      if (!admitted(end_)) return refused();
      std::string line(buffer_.data(), end_);
      begin_ = end_ = 0;
      return finish(std::move(line));
    }
  }

  // Measure the rest of the line first, a piece at a time, and refuse it before holding it.
  std::vector<char> scan(READ_AHEAD);
  // begin_ is 0 here, so end_ is the part of the line already buffered. If the reads come back
  // full, a line of 150000 bytes counts 65536, then 131072, then 18928 more up to its newline.
  std::size_t length = end_;
  bool newline = false;
  // A cursor of its own leaves offset_ alone, so a refusal after measuring does not lose the
  // reader's place.
  for (off_t at = offset_; !newline;) {
    const ssize_t n = ::pread(fd_.get(), scan.data(), scan.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(os_error(errno));
    if (n == 0) break;
    const void* nl = std::memchr(scan.data(), '\n', static_cast<std::size_t>(n));
    const std::size_t taken =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - scan.data())
           : static_cast<std::size_t>(n);
    length += taken;
    newline = nl != nullptr;
    at += n;
    if (length > max_line_) return too_long();
  }
  if (!admitted(length)) return refused();
  std::string line;
  line.reserve(length);
  // The rest is read straight into the line's own storage, which avoids a second copy of a long
  // line.
  line.assign(buffer_.data(), end_);
  line.resize(length);
  std::size_t got = end_;
  while (got < length) {
    const ssize_t n = ::pread(fd_.get(), line.data() + got, length - got, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(os_error(errno));
    if (n == 0) break;  // the file shrank since it was measured
    got += static_cast<std::size_t>(n);
    offset_ += n;
  }
  line.resize(got);
  // offset_ stands on the newline, which must be stepped over or the next call would return an
  // empty line.
  if (newline && got == length) ++offset_;
  // The buffered bytes are now part of the line; emptying the buffer makes the next fill() start
  // at offset_.
  begin_ = end_ = 0;
  return finish(std::move(line));
}

}  // namespace veltrane::fsutil
