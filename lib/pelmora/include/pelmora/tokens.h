// The sign-in token file `auth_tokens.json` and the store that keeps an in-memory copy of it.
//
// Several stores (one per process image that links this library, and any a test builds) may
// share one file; they take turns by a lock on the folder. Every save replaces the file
// atomically (a private temporary file in the same directory, flushed to disk, then renamed), so
// a reader in any process sees a whole record, old or new, never a mixture, even if the writer
// dies. The replaced file is emptied before the new one takes its name, so a hard link made to
// it keeps no token, also after a crash at any moment; a save that died is finished, and the
// temporary files of dead saves removed, by the next save or read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pelmora/time_text.h"

namespace veltrane::pelmora {

// The token file record, fields in the file's key order.
struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> expires_at;  // RFC 3339; absent when no expiry is known
  std::string saved_at;                   // RFC 3339, UTC
  bool operator==(const StoredTokens&) const = default;
};

// A copy of the record handed out of the store; the caller owns it.
using TokenData = StoredTokens;

inline constexpr std::string_view TOKEN_FILE_NAME = "auth_tokens.json";

// The largest token file a save writes (a bearer and a refresh token are a few kilobytes); a
// save beyond it fails, and a larger file is not read at all: it counts as unreadable.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = std::size_t{1} << 20;

// The file's text: pretty JSON with a two-space indent, the four keys in order, `expires_at`
// null when absent, no line break after the closing brace. Fails (with a text that never holds
// the tokens) only for text that is not valid UTF-8.
std::expected<std::string, std::string> token_file_text(const StoredTokens& t);

// The record in any JSON object that has `access_token`, `refresh_token` and `saved_at` as
// strings and `expires_at` as a string, null or missing; other keys are ignored. Nothing for
// anything else: other types, a key written twice, trailing text, invalid UTF-8.
std::optional<StoredTokens> parse_token_file(std::string_view text);

// A record is current when its expiry parses and `now` is strictly before it.
bool is_current(const StoredTokens& t, Instant now);

class TokenStore {
 public:
  using Clock = std::function<Instant()>;

  // `dir` is fixed for the store's life; "." is the working directory at each operation.
  explicit TokenStore(std::string dir, Clock clock = now_utc);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  const std::string& dir() const { return dir_; }
  std::filesystem::path file_path() const;

  // Writes the record (expiry as given, else from the access token's `exp`) with mode 0600,
  // creating the directory with its parents, then holds it in memory. On failure, the error
  // text ("<system message> (os error N)" for a file-system failure; a record whose file would
  // pass MAX_TOKEN_FILE_BYTES is refused) and nothing changed.
  std::expected<void, std::string> save(std::string_view access_token,
                                        std::string_view refresh_token,
                                        std::optional<std::string_view> expires_at);
  // The in-memory record, current or not; when none is held, what reload_from_disk gives.
  std::optional<TokenData> load();
  // Forgets the in-memory record, then reads the file: the record, or nothing for a missing,
  // unreadable or malformed file (leaving nothing in memory).
  std::optional<TokenData> reload_from_disk();
  // Forgets the in-memory record and removes the file; never fails.
  void clear();
  // The access token of a current record: the in-memory one, else the file's after a reload.
  std::optional<std::string> get_access_token();
  // Looks only at memory: true unless a current record is held.
  bool is_token_expired() const;
  // get_access_token gives a token, and then is_token_expired is false.
  bool is_authenticated();

 private:
  std::string dir_;
  Clock clock_;
  mutable std::shared_mutex lock_;
  std::optional<StoredTokens> tokens_;
};

}  // namespace veltrane::pelmora
