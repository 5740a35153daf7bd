// The open log file: re-opening, size-based rotation into gzip archives and their clean-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "time_internal.h"
#include "writer_internal.h"

namespace quennet::writer {
using detail::local_tm;
using detail::split_seconds;
namespace {

namespace fs = std::filesystem;

// Log lines may carry user data: the directories this library creates and every file it writes
// are private to the user.
constexpr mode_t LOG_DIR_MODE = 0700;
constexpr mode_t LOG_FILE_MODE = 0600;
constexpr int ARCHIVE_COMPRESSION_LEVEL = 6;
constexpr int GZIP_OS_UNKNOWN = 255;
constexpr std::size_t COMPRESS_CHUNK = 64 * 1024;

// Works down from the first path component so that each directory it makes gets the private mode;
// existing ones keep theirs. EEXIST covers both existing parents and a directory another process
// made meanwhile. It is also the answer when a plain file is in the way, which the last check
// turns into false.
bool create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), LOG_DIR_MODE) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

bool write_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Local time with fixed-width fields, so sorting the names sorts by this time. split_seconds keeps
// the fraction within 0 to 999999: 4217 becomes "_004217", which with its terminator exactly fills
// micro.
std::string archive_stamp(std::chrono::system_clock::time_point when) {
  const auto [sec, frac] = split_seconds(when);
  const std::tm tm = local_tm(sec);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  char micro[8];
  std::snprintf(micro, sizeof micro, "_%06lld", static_cast<long long>(frac));
  return std::string(buf, n) + micro;
}

// The source is removed only once the archive is completely written and closed; after any failure
// the source is still there.
bool compress_file(const fs::path& source, const fs::path& archive) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOG_FILE_MODE);
  if (out < 0) {
    ::close(in);
    return false;
  }
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  bool ok = deflateInit2(&zs, ARCHIVE_COMPRESSION_LEVEL, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  gz_header header{};
  header.os = GZIP_OS_UNKNOWN;  // no name, comment or extra field; modification time 0
  header.time = 0;
  // zlib keeps the pointer and reads the header during deflate, so it must live as long as the
  // stream.
  if (ok) ok = deflateSetHeader(&zs, &header) == Z_OK;
  std::vector<unsigned char> in_buf(COMPRESS_CHUNK), out_buf(COMPRESS_CHUNK);
  bool at_end = false;
  while (ok && !at_end) {
    const ssize_t n = ::read(in, in_buf.data(), in_buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    at_end = n == 0;
    zs.next_in = in_buf.data();
    zs.avail_in = static_cast<uInt>(n);
    const int mode = at_end ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more, so it is called again until
    // it leaves space. When the data ended exactly at the buffer's end, that extra call may return
    // Z_BUF_ERROR, which is harmless; hence only Z_STREAM_ERROR counts as failure.
    do {
      zs.next_out = out_buf.data();
      zs.avail_out = static_cast<uInt>(out_buf.size());
      const int rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const std::size_t produced = out_buf.size() - zs.avail_out;
      if (!write_fd(out, reinterpret_cast<const char*>(out_buf.data()), produced)) {
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // Closing can be the first place a delayed write error shows up, so it decides about the source
  // too.
  if (::close(out) != 0) ok = false;
  if (!ok) {
    // A partial archive would pass for a good one; the rotated file keeps the lines instead.
    ::unlink(archive.c_str());
    return false;
  }
  ::unlink(source.c_str());
  return true;
}

void cleanup_old_archives(const fs::path& dir) {
  std::vector<fs::path> found = list_log_files(dir, is_rotation_leftover);
  std::sort(found.begin(), found.end());
  // Rotated files whose compression failed count too, so repeated failures cannot fill the disk.
  std::size_t first = 0;
  // With a limit of 3 and 5 files found, the two oldest go. The index advances even if a removal
  // fails, so the loop ends.
  while (found.size() - first > MAX_ROTATIONS) {
    std::error_code rm_ec;
    fs::remove(found[first++], rm_ec);
  }
}

LogFile::~LogFile() { close(); }

// Reopening at intervals brings the file back if something else deleted or renamed it. While no
// file is open, each JSON entry tries again.
bool LogFile::needs_reopen(std::chrono::steady_clock::time_point now) const {
  return fd_ < 0 || !last_opened_ || now - *last_opened_ > FILE_REOPEN_INTERVAL_SECS;
}

void LogFile::reopen(std::chrono::steady_clock::time_point now) {
  const std::optional<fs::path> dir = options_.log_dir();
  if (!dir) return;
  if (!create_private_dirs(*dir)) return;
  fs::path path = *dir / LOG_FILE_NAME;
  // Buffered lines still go to the old descriptor. The returns above come before this, so a
  // directory problem leaves a working file in use.
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
  if (fd < 0) {
    path_.reset();
    current_size_ = 0;
    return;
  }
  struct stat st{};
  // Appending continues an existing file, so its earlier bytes count towards rotation.
  current_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
  path_ = std::move(path);
  last_opened_ = now;
}

void LogFile::rotate(std::chrono::steady_clock::time_point now) {
  // Flushes the buffered lines into the file about to be archived; path_ stays set for the rename
  // below.
  close();
  if (path_ && path_->has_parent_path()) {
    const fs::path dir = path_->parent_path();
    cleanup_old_archives(dir);
    auto when = options_.clock->wall_now();
    fs::path rotated, archive;
    // Two rotations within one microsecond must not overwrite each other's archive.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string base = "veltrane." + archive_stamp(when) + ".jsonl";
      rotated = dir / base;
      archive = dir / (base + ".gz");
      std::error_code ec;
      if (!fs::exists(rotated, ec) && !fs::exists(archive, ec)) break;
      when += std::chrono::microseconds(1);
    }
    std::error_code ec;
    fs::rename(*path_, rotated, ec);
    if (!ec) compress_file(rotated, archive);
  }
  current_size_ = 0;
  // After a failed rename this opens the same file and takes its real size again, so a later entry
  // retries the rotation.
  reopen(now);
}

bool LogFile::write_all(std::string_view bytes) {
  return write_fd(fd_, bytes.data(), bytes.size());
}

void LogFile::write(std::string_view line) {
  if (fd_ < 0) return;
  // Flushing first keeps the order when the line below bypasses the buffer.
  if (buffer_.size() + line.size() > FILE_BUFFER_SIZE) flush();
  bool ok = true;
  if (line.size() >= FILE_BUFFER_SIZE) {
    ok = write_all(line);
  } else {
    if (buffer_.capacity() < FILE_BUFFER_SIZE) buffer_.reserve(FILE_BUFFER_SIZE);
    buffer_.append(line);
  }
  // Buffered bytes count at once, so rotation does not wait for a flush to notice them.
  if (ok) current_size_ += line.size();
}

void LogFile::flush() {
  if (fd_ < 0 || buffer_.empty()) return;
  write_all(buffer_);  // a failed write loses the buffered lines; nothing is reported
  buffer_.clear();
}

void LogFile::close() {
  flush();
  buffer_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quennet::writer
