#include "runtime/host.h"

#include <cstdlib>

namespace veltrane::runtime {

std::expected<std::filesystem::path, std::string> get_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  return *dir;
}

std::expected<std::filesystem::path, std::string> xdg_app_data_dir(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::unexpected(std::string("unknown path"));
}

}  // namespace veltrane::runtime
