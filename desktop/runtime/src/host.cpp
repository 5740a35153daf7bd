/*
 * Passes on the application's data directory, or its error text with a prefix naming the lookup.
 */
#include "runtime/host.h"

namespace veltrane::runtime {

std::expected<std::filesystem::path, std::string> get_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  return *dir;
}

}  // namespace veltrane::runtime
