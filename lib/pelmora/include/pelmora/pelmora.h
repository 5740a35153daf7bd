// The token store's process-wide entry points: the token directory rule, the store `AUTH`, and
// four small functions over it. Each process image that links this library has its own `AUTH`;
// stores share only the token file.
//
//   if (auto saved = veltrane::pelmora::AUTH->save(access, refresh, std::nullopt); !saved)
//     log(saved.error());
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pelmora/claims.h"
#include "pelmora/tokens.h"

namespace veltrane::pelmora {

// Where the token directory rule looks. Both lookups give raw bytes; nullopt when unset.
struct DirSources {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<std::optional<std::string>()> passwd_home;  // the current user's entry
};

// The process's environment and password database.
DirSources system_dir_sources();

// The token directory, first match wins: VELTRANE_DATA_DIR, then VELTRANE_CACHE_DIR (each when
// valid UTF-8 and not empty, taken as the directory itself); XDG_CACHE_HOME (valid UTF-8, even
// empty) joined with "veltrane"; the home directory (HOME when valid UTF-8 and not empty, else
// the password database's) joined with ".cache/veltrane"; otherwise no path.
std::optional<std::filesystem::path> cache_dir(const DirSources& sources);
std::optional<std::filesystem::path> cache_dir();

// The directory text of a store: the path as UTF-8 (invalid bytes replaced by U+FFFD), or "."
// when there is none.
std::string store_dir_text(const std::optional<std::filesystem::path>& dir);

// `AUTH->save(...)`, `AUTH->load()`: the process-wide store, created on first use from the
// environment of that moment (once, whichever thread comes first) and never destroyed.
struct AuthCell {
  TokenStore& operator*() const;
  TokenStore* operator->() const { return &**this; }
};
inline constexpr AuthCell AUTH{};

// `save` on AUTH.
std::expected<void, std::string> save_tokens(std::string_view access_token,
                                             std::string_view refresh_token,
                                             std::optional<std::string_view> expires_at);
// The expiry of AUTH's record (`load`), current or not; nothing without tokens or expiry.
std::optional<std::string> get_token_expiry();
// The refresh token of AUTH's record (`load`), current or not.
std::optional<std::string> get_refresh_token();
// The claims of AUTH's current access token (unverified: see claims.h).
std::optional<claims::UserClaims> get_user_claims();

}  // namespace veltrane::pelmora
