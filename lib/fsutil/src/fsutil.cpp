#include "fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace veltrane::fsutil {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr int CREATE_ATTEMPTS = 100;

std::error_code os_error(int err) { return {err, std::generic_category()}; }

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// ".<name>.": hidden beside the target, and known again by remove_stale_temps.
std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + "."; }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<std::pair<int, fs::path>, std::error_code> create_temp(const fs::path& path,
                                                                     mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  const fs::path dir = folder_of(path);
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    fs::path tmp = dir / (temp_prefix(path) + std::to_string(::getpid()) + "." +
                          std::to_string(counter++) + std::string(TEMP_SUFFIX));
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace

std::expected<void, std::error_code> atomic_replace(const fs::path& path, std::string_view bytes,
                                                    mode_t mode) {
  auto temp = create_temp(path, mode);
  if (!temp) return std::unexpected(temp.error());
  auto [fd, tmp] = std::move(*temp);
  int err = 0;
  // The umask may have taken bits off the creation mode; the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  const fs::path dir = folder_of(path);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable; the file is already whole either way
    ::close(dfd);
  }
  return {};
}

void remove_stale_temps(const fs::path& path, std::chrono::seconds age) {
  DIR* d = ::opendir(folder_of(path).c_str());
  if (!d) return;
  const std::string prefix = temp_prefix(path);
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(TEMP_SUFFIX)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (now - st.st_mtim.tv_sec > age.count()) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace veltrane::fsutil
