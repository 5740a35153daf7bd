/*
 * Shortens a source path for log records: "/x/lib/ondrix/src/log.cpp" becomes
 * "lib/ondrix/src/log"; other paths lose just their extension.
 */
#include "log_internal.h"

namespace ondrix::log {

std::string_view module_path(std::string_view file) noexcept {
  if (const auto pos = file.find("lib/ondrix/"); pos != std::string_view::npos)
    file.remove_prefix(pos);
  if (const auto dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

}  // namespace ondrix::log
