/*
 * Works out where the application keeps its data, cache and logs from environment variables,
 * falling back to the home directory and then the password database. xdg_base picks each base and
 * resolve_app_dirs appends the identifier to it. Failures travel as error values, and the log path
 * fails whenever the data path does, being built from it.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "desktop_core/app_handle.h"
#include "procenv/procenv.h"

namespace veltrane::desktop {
namespace {

constexpr std::string_view UNKNOWN_PATH = "unknown path";

std::expected<std::filesystem::path, std::string> xdg_base(const char* variable,
                                                           const char* home_suffix) {
  // An unset, empty or relative value such as "data" falls through to the home directory.
  if (auto value = procenv::get(variable); value && value->starts_with('/'))
    return std::filesystem::path(*value);
  auto home = home_dir();
  if (!home) return std::unexpected(std::string(UNKNOWN_PATH));
  return *home / home_suffix;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto home = procenv::get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, so 16384 bytes stand in.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with `found` left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(std::string(UNKNOWN_PATH));
}

AppDirs resolve_app_dirs(std::string_view identifier) {
  AppDirs dirs;
  auto data_home = xdg_base("XDG_DATA_HOME", ".local/share");
  auto cache_home = xdg_base("XDG_CACHE_HOME", ".cache");
  dirs.data = data_home ? std::expected<std::filesystem::path, std::string>(*data_home / identifier)
                        : std::unexpected(data_home.error());
  dirs.cache = cache_home
                   ? std::expected<std::filesystem::path, std::string>(*cache_home / identifier)
                   : std::unexpected(cache_home.error());
  dirs.log = dirs.data ? std::expected<std::filesystem::path, std::string>(*dirs.data / "logs")
                       : std::unexpected(dirs.data.error());
  return dirs;
}

}  // namespace veltrane::desktop
