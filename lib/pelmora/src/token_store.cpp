#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/try.h"
#include "fsutil/fsutil.h"
#include "fsutil/nolinks.h"
#include "pelmora/claims.h"
#include "pelmora/tokens.h"

namespace veltrane::pelmora {

namespace {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The whole content of a regular file, and the identity of the file read in `st`; nothing for a
// missing file, another kind of entry (a FIFO must not block the caller), a file larger than
// any token file a save writes (not read at all) or a read error.
std::optional<std::string> read_regular_file(const fs::path& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) <= MAX_TOKEN_FILE_BYTES) {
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
      // A file that grew past the bound while it was read is no token file either.
      if (text.size() + static_cast<size_t>(n) > MAX_TOKEN_FILE_BYTES) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The store's folder held locked, exclusive for a change and shared for a read: every save,
// removal and read of every store and process on the folder takes it, so a reader never meets a
// file that a save has emptied but not yet replaced, and a temporary file that is there while the
// lock is held exclusively belongs to no live save (a save creates and renames its own under the
// lock). Nothing when the folder cannot be opened; the caller then goes on unlocked.
std::optional<fsutil::UniqueFd> lock_folder(const fs::path& dir, int how) {
  fsutil::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  while (::flock(fd.get(), how) != 0)
    if (errno != EINTR) return std::nullopt;
  return fd;
}

// The regular file at `path` opened for writing, so that it can be emptied; no link is followed
// (a link planted at the name must not lead to another file being emptied) and nothing but a
// regular file is taken (a FIFO must not block).
std::optional<fsutil::UniqueFd> open_to_empty(const fs::path& path) {
  fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// Empties a file before its name goes: a hard link made to it keeps no token either.
void empty_and_remove(const fs::path& path) {
  if (auto fd = open_to_empty(path)) (void)!::ftruncate(fd->get(), 0);
  ::unlink(path.c_str());
}

// Under the exclusive lock: the temporary files that saves which died left. A save empties the
// file it replaces only once its own temporary file is whole on disk, and renames it over the
// name next; one that died between the two leaves the name empty (or missing, for a first save)
// and its temporary file whole, which is then renamed into place as the save meant to. Every
// other temporary file is emptied and removed.
void settle_temps(const fs::path& target) {
  const auto temps = fsutil::temps_of(target);
  if (temps.empty()) return;
  struct stat cur{};
  const bool replaced_unfinished = ::lstat(target.c_str(), &cur) != 0
                                       ? errno == ENOENT
                                       : S_ISREG(cur.st_mode) && cur.st_size == 0;
  std::optional<fs::path> finish;
  if (replaced_unfinished) {
    struct timespec newest{};
    for (const auto& temp : temps) {
      struct stat st{};
      const auto text = read_regular_file(temp, st);
      if (!text || !parse_token_file(*text)) continue;
      if (!finish || st.st_mtim.tv_sec > newest.tv_sec ||
          (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
        finish = temp;
        newest = st.st_mtim;
      }
    }
  }
  if (finish && ::rename(finish->c_str(), target.c_str()) == 0) {
    if (const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  for (const auto& temp : temps)
    if (temp != finish) empty_and_remove(temp);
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
  ASSIGN_OR_RETURN(auto text, token_file_text(record));
  if (text.size() > MAX_TOKEN_FILE_BYTES)
    return std::unexpected("the token file would hold " + std::to_string(text.size()) +
                           " bytes, more than the " + std::to_string(MAX_TOKEN_FILE_BYTES) +
                           " a token file may hold");
  const fs::path target = file_path();
  // The earlier file is emptied after the new one is whole on disk and before the name leads to
  // the new one: a crash at any moment leaves the earlier tokens under no name but the token
  // file's own, and a crash between the two is finished by the next save or read.
  const auto held = lock_folder(dir_, LOCK_EX);
  if (held) settle_temps(target);
  auto pending = fsutil::PendingReplace::create(target, 0600);
  if (!pending) return std::unexpected(os_error_text(pending.error()));
  if (auto written = pending->write(text); !written)
    return std::unexpected(os_error_text(written.error()));
  const auto replaced = open_to_empty(target);
  auto committed = pending->commit([&] {
    if (replaced && ::ftruncate(replaced->get(), 0) == 0) ::fsync(replaced->get());
  });
  if (!committed) return std::unexpected(os_error_text(committed.error()));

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
  // Read under the shared lock, so that no save is between emptying the file and replacing it;
  // a save that died there (its temporary file is left) is finished under the exclusive lock
  // first. Unlocked (the folder cannot be opened), a read that overlapped a save can see the
  // file cut short; the name then leads to a newer file, which is read instead. A file that is
  // still the one at the name is malformed in its own right.
  auto held = lock_folder(dir_, LOCK_SH);
  if (held && !fsutil::temps_of(file_path()).empty()) {
    while (::flock(held->get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    settle_temps(file_path());
  }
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
  // Emptied before the names go, so that a hard link made to them keeps no token either.
  const auto held = lock_folder(dir_, LOCK_EX);
  if (held)
    for (const auto& temp : fsutil::temps_of(file_path())) empty_and_remove(temp);
  empty_and_remove(file_path());  // a missing file or a failed removal leaves nothing to report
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
