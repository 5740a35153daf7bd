/*
 * Replaces files by writing a temporary file beside the target and renaming it over, finds such
 * temporary files again by name, and reads small regular files up to a limit. A replacement runs
 * create, then writes and reads back as needed, then one commit; atomic_replace is that sequence
 * for bytes already in memory. The descriptor in fd_ carries ownership: while it is 0 or more the
 * object must remove its temporary file, and -1 means nothing is left to clean up.
 */
#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "base/try.h"

namespace veltrane::fsutil {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr int CREATE_ATTEMPTS = 100;

std::error_code os_error(int err) { return {err, std::generic_category()}; }

// A bare name such as "token" has no parent, so "." stands in. The temporary file has to share the
// target's folder because rename cannot cross file systems.
fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// ".<name>.": hidden beside the target, and known again by remove_stale_temps.
std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + "."; }

// For "/a/token" in process 412 with the counter at 0, the name is "/a/.token.412.0.tmp". Threads
// share the counter, so two calls at once get different names; a leftover of an earlier process
// with the same id can still hold a name, and then the next number is tried.
std::expected<std::pair<int, fs::path>, std::error_code> create_temp(const fs::path& path,
                                                                     mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  const fs::path dir = folder_of(path);
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    fs::path tmp = dir / (temp_prefix(path) + std::to_string(::getpid()) + "." +
                          std::to_string(counter++) + std::string(TEMP_SUFFIX));
    // Read and write: a caller may check what it wrote before it commits.
    const int fd =
        ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace

std::expected<PendingReplace, std::error_code> PendingReplace::create(const fs::path& path,
                                                                      mode_t mode) {
  ASSIGN_OR_RETURN(auto temp, create_temp(path, mode));
  // From here the object owns the file, so a failed fchmod below removes it through the
  // destructor.
  PendingReplace pending(temp.first, path, std::move(temp.second), mode);
  // The umask may have taken bits off the creation mode; the file gets exactly `mode`.
  if (::fchmod(pending.fd_, mode) != 0) return std::unexpected(os_error(errno));
  return pending;
}

// Taking the descriptor leaves -1 behind, so the moved-from object's destructor does not unlink
// the file this one now owns.
PendingReplace::PendingReplace(PendingReplace&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      size_(other.size_) {}

PendingReplace& PendingReplace::operator=(PendingReplace&& other) noexcept {
  if (this != &other) {
    // The file held so far is dropped uncommitted; without the self check, a self-move would
    // delete the very file being kept.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    mode_ = other.mode_;
    size_ = other.size_;
  }
  return *this;
}

PendingReplace::~PendingReplace() { discard(); }

void PendingReplace::discard() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

std::expected<void, std::error_code> PendingReplace::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (!write_all(fd_, bytes)) return std::unexpected(os_error(errno));
  size_ += bytes.size();
  return {};
}

// pread leaves the descriptor's own position alone, so a check between two writes does not move
// where the next one lands.
std::expected<std::size_t, std::error_code> PendingReplace::read_at(std::uint64_t offset,
                                                                    std::span<char> buffer) const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<void, std::error_code> PendingReplace::commit(
    const std::function<void()>& before_rename) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  int err = ::fsync(fd_) != 0 ? errno : 0;
  // If this throws, fd_ is still set and the destructor removes the temporary file. The close and
  // the rename can still fail after it has run.
  if (err == 0 && before_rename) before_rename();
  // Giving up fd_ turns discard() into a no-op, which is why the failure branch below unlinks for
  // itself. The first error is the one reported.
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp_.c_str());
    return std::unexpected(os_error(err));
  }
  const fs::path dir = folder_of(target_);
  // Failures from here on are not reported: the target is already replaced, and an error would
  // tell the caller it is unchanged.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable; the file is already whole either way
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::error_code> atomic_replace(const fs::path& path, std::string_view bytes,
                                                    mode_t mode) {
  ASSIGN_OR_RETURN(auto pending, PendingReplace::create(path, mode));
  TRY(pending.write(bytes));
  return pending.commit();
}

namespace {

// Calls `each` with the folder's descriptor and the name of every temporary file of `path`.
template <typename Each>
void for_each_temp(const fs::path& path, Each each) {
  DIR* d = ::opendir(folder_of(path).c_str());
  if (!d) return;
  const std::string prefix = temp_prefix(path);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(TEMP_SUFFIX)) continue;
    struct stat st{};
    // An entry can vanish between readdir and this call, as when a live commit renames it; it is
    // skipped like a link or a folder.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    each(::dirfd(d), e->d_name, st);
  }
  ::closedir(d);
}

}  // namespace

void remove_stale_temps(const fs::path& path, std::chrono::seconds age) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for_each_temp(path, [&](int dir, const char* name, const struct stat& st) {
    // With an age of 60, a file last written at 1000 stays at 1060 and goes at 1061. A
    // modification time in the future gives a negative difference, so that file stays.
    if (now - st.st_mtim.tv_sec > age.count()) ::unlinkat(dir, name, 0);
  });
}

std::vector<fs::path> temps_of(const fs::path& path) {
  std::vector<fs::path> out;
  for_each_temp(path, [&](int, const char* name, const struct stat&) {
    out.push_back(folder_of(path) / name);
  });
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is normal: if 4 of 10 bytes are taken, the next round offers the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<std::string, std::error_code> read_small_file(const fs::path& path, std::size_t limit,
                                                            LastLink link) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The type is then checked on the
  // descriptor, so the file checked is the file read.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link == LastLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : ENXIO));
  std::string out;
  // A size the file claims is not trusted (files of /sys and /proc say 4096 or 0), so the read
  // goes on until the end or one byte past the limit.
  char buffer[8192];
  while (out.size() <= limit) {
    // Asking for one byte past the limit tells a full file from one too long. With a limit of
    // 10000, the first read wants 8192 and the next 1809; a file of exactly 10000 bytes gives
    // 1808, and the read after it finds the end.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::unexpected(os_error(EFBIG));
}

}  // namespace veltrane::fsutil
