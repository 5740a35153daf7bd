#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "fsutil/fsutil.h"
#include "fsutil/nolinks.h"
#include "pelmora/claims.h"
#include "pelmora/tokens.h"

namespace veltrane::pelmora {

namespace {

namespace fs = std::filesystem;

// A temporary file left by a writer that died (it holds tokens) is removed by a later save once
// it is this old; a live save holds its temporary file for milliseconds.
constexpr std::chrono::seconds STALE_TEMP_AGE{600};

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The whole content of a regular file, and the identity of the file read in `st`; nothing for a
// missing file, another kind of entry (a FIFO must not block the caller) or a read error.
std::optional<std::string> read_regular_file(const fs::path& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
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

// The token file now at `path`, opened for writing and locked, so that it can be emptied once it
// is replaced or removed: a hard link made to it elsewhere would otherwise keep its tokens
// readable after the name moved on. No link is followed and nothing but a regular file is kept (a
// FIFO must not block, and a link planted at the name must not lead to another file being
// emptied). The lock makes writers of several stores or processes take turns, each emptying the
// file the one before it wrote; a file replaced while this one waited for its lock was emptied by
// its replacer, and the file now at the name is taken instead.
std::optional<fsutil::UniqueFd> open_to_empty(const fs::path& path) {
  // Each round lost means another writer's save went through, so the rounds end.
  for (;;) {
    fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return fd;  // no lock to be had: the file is still emptied
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return fd;
  }
}

// Empties the file, then lets it go (and with it the lock).
void empty_file(std::optional<fsutil::UniqueFd> fd) {
  if (fd) (void)!::ftruncate(fd->get(), 0);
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
  // Held across the rename: afterwards no name leads to this file but hard links made to it.
  auto replaced = open_to_empty(target);
  if (auto written = fsutil::atomic_replace(target, *text, 0600); !written)
    return std::unexpected(os_error_text(written.error()));
  empty_file(std::move(replaced));
  fsutil::remove_stale_temps(target, STALE_TEMP_AGE);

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
  // A save empties the file it replaced once the new one is in place, so a read that overlapped
  // a save can see that file cut short; the name then leads to a newer file, which is read
  // instead. A file that is still the one at the name is malformed in its own right.
  std::optional<StoredTokens> record;
  for (int attempt = 0; attempt < 8 && !record; ++attempt) {
    struct stat read{};
    const auto text = read_regular_file(file_path(), read);
    if (!text) return std::nullopt;
    record = parse_token_file(*text);
    struct stat now{};
    if (!record && (::stat(file_path().c_str(), &now) != 0 ||
                    (now.st_dev == read.st_dev && now.st_ino == read.st_ino)))
      return std::nullopt;
  }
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
  // Emptied before the name goes, so that a hard link made to it keeps no token either.
  empty_file(open_to_empty(file_path()));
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
