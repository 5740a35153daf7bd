#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "pelmora/claims.h"
#include "pelmora/tokens.h"

namespace veltrane::pelmora {

namespace {

namespace fs = std::filesystem;

// A temporary file left by a writer that died is removed by a later save once it is this old;
// a live save holds its temporary file for milliseconds.
constexpr int64_t STALE_TEMP_SECONDS = 600;
constexpr std::string_view TEMP_SUFFIX = ".tmp";

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string temp_prefix() { return "." + std::string(TOKEN_FILE_NAME) + "."; }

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

// Creates a fresh temporary file, mode 0600 from its creation on, beside the token file.
std::expected<std::pair<int, fs::path>, std::string> create_temp(const fs::path& dir) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = dir / (temp_prefix() + std::to_string(::getpid()) + "." +
                          std::to_string(counter++) + std::string(TEMP_SUFFIX));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(os_error_text(EEXIST));
}

// Replaces `target` with `text` so that no reader ever sees a partial or mixed file: write a
// private temporary file, flush it to disk, rename it over the target, flush the directory.
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto temp = create_temp(dir);
  if (!temp) return std::unexpected(temp.error());
  auto [fd, tmp] = std::move(*temp);
  int err = 0;
  // The umask may have taken bits off the creation mode; the file is exactly 0600.
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable; the file is already whole either way
    ::close(dfd);
  }
  return {};
}

// Removes temporary files that writers which died mid-save left behind (they hold tokens).
void remove_stale_temps(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = temp_prefix();
  const int64_t now = now_utc().seconds;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(TEMP_SUFFIX)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (now - st.st_mtim.tv_sec > STALE_TEMP_SECONDS) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The whole content of a regular file; nothing for a missing file, another kind of entry (a
// FIFO must not block the caller) or a read error.
std::optional<std::string> read_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

TokenStore::TokenStore(std::string dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

fs::path TokenStore::file_path() const { return fs::path(dir_) / TOKEN_FILE_NAME; }

std::expected<void, std::string> TokenStore::save(std::string_view access_token,
                                                  std::string_view refresh_token,
                                                  std::optional<std::string_view> expires_at) {
  StoredTokens record{std::string(access_token),
                      std::string(refresh_token),
                      expires_at ? std::optional<std::string>(*expires_at)
                                 : claims::extract_token_expiry(access_token),
                      {}};
  const auto saved_at = format_time_text(clock_());
  if (!saved_at) return std::unexpected("the clock is outside the calendar's range");
  record.saved_at = *saved_at;

  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  auto text = token_file_text(record);
  if (!text) return std::unexpected(text.error());
  const fs::path target = file_path();
  if (auto written = replace_file(target, *text); !written) return written;
  remove_stale_temps(target.parent_path().empty() ? fs::path(".") : target.parent_path());

  std::unique_lock lock(lock_);
  tokens_ = std::move(record);
  return {};
}

std::optional<TokenData> TokenStore::load() {
  {
    std::shared_lock lock(lock_);
    if (tokens_) return *tokens_;
  }
  return reload_from_disk();
}

std::optional<TokenData> TokenStore::reload_from_disk() {
  {
    std::unique_lock lock(lock_);
    tokens_.reset();
  }
  const auto text = read_regular_file(file_path());
  if (!text) return std::nullopt;
  auto record = parse_token_file(*text);
  if (!record) return std::nullopt;
  std::unique_lock lock(lock_);
  tokens_ = *record;
  return record;
}

void TokenStore::clear() {
  {
    std::unique_lock lock(lock_);
    tokens_.reset();
  }
  ::unlink(file_path().c_str());  // a missing file or a failed removal leaves nothing to report
}

std::optional<std::string> TokenStore::get_access_token() {
  {
    std::shared_lock lock(lock_);
    if (tokens_ && is_current(*tokens_, clock_())) return tokens_->access_token;
  }
  const auto record = reload_from_disk();
  if (record && is_current(*record, clock_())) return record->access_token;
  return std::nullopt;
}

bool TokenStore::is_token_expired() const {
  std::shared_lock lock(lock_);
  return !(tokens_ && is_current(*tokens_, clock_()));
}

bool TokenStore::is_authenticated() {
  return get_access_token().has_value() && !is_token_expired();
}

}  // namespace veltrane::pelmora
