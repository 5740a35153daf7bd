/*
 * Finds the folder for the token file and gives access to the one store of the process. The folder
 * is worked out when AUTH is first dereferenced, so later changes to the environment do not move
 * the store. The free functions below go through that store and hold no state themselves.
 */
#include "pelmora/pelmora.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/no_destructor.h"
#include "procenv/procenv.h"
#include "utf8/utf8.h"

namespace veltrane::pelmora {

namespace {

std::optional<std::string> utf8_env(const DirSources& sources, const char* name) {
  auto v = sources.env(name);
  // A value that is not UTF-8 counts as unset, so cache_dir goes on to its next source.
  if (!v || !veltrane::utf8::is_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace

DirSources system_dir_sources() {
  return {
      [](const char* name) -> std::optional<std::string> { return procenv::get(name); },
      []() -> std::optional<std::string> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when there is no fixed limit.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // ERANGE means that the buffer was too small. From 16384 bytes, six doublings reach the
        // bound of 1 MiB, which is tried once before giving up.
        while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
               buf.size() < (1u << 20))
          buf.resize(buf.size() * 2);
        if (!found || !found->pw_dir) return std::nullopt;
        // Copied, because pw_dir points into `buf`, which ends with this call.
        return std::string(found->pw_dir);
      },
  };
}

std::optional<std::filesystem::path> cache_dir(const DirSources& sources) {
  // These two name the folder itself; nothing is appended to them.
  for (const char* name : {"VELTRANE_DATA_DIR", "VELTRANE_CACHE_DIR"}) {
    if (auto v = utf8_env(sources, name); v && !v->empty()) return std::filesystem::path(*v);
  }
  if (auto xdg = utf8_env(sources, "XDG_CACHE_HOME"))
    return std::filesystem::path(*xdg) / "veltrane";
  std::optional<std::string> home = utf8_env(sources, "HOME");
  // An empty HOME counts as unset.
  if (!home || home->empty()) home = sources.passwd_home();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".cache" / "veltrane";
}

std::optional<std::filesystem::path> cache_dir() { return cache_dir(system_dir_sources()); }

std::string store_dir_text(const std::optional<std::filesystem::path>& dir) {
  // With no folder found, the store uses the current directory.
  return dir ? veltrane::utf8::to_lossy(dir->native()) : std::string(".");
}

TokenStore& AuthCell::operator*() const {
  static base::NoDestructor<TokenStore> store(store_dir_text(cache_dir()));
  return *store;
}

std::expected<void, std::string> save_tokens(std::string_view access_token,
                                             std::string_view refresh_token,
                                             std::optional<std::string_view> expires_at) {
  return AUTH->save(access_token, refresh_token, expires_at);
}

std::optional<std::string> get_token_expiry() {
  auto t = AUTH->load();
  return t ? t->expires_at : std::nullopt;
}

std::optional<std::string> get_refresh_token() {
  auto t = AUTH->load();
  if (!t) return std::nullopt;
  // `t` is this function's own copy, so the move leaves the store's tokens alone.
  return std::move(t->refresh_token);
}

std::optional<claims::UserClaims> get_user_claims() {
  const auto token = AUTH->get_access_token();
  if (!token) return std::nullopt;
  return claims::validate_token_claims(*token);
}

}  // namespace veltrane::pelmora
