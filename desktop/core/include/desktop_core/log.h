// The desktop program's own records: tag DSK, the caller's source position, all targets.
#pragma once

#include <quennet/logger.h>

#include <source_location>
#include <string_view>

namespace veltrane::desktop {

inline constexpr std::string_view DESKTOP_TAG = "DSK";

void dsk_log(quennet::Level level, std::string_view message,
             std::source_location where = std::source_location::current()) noexcept;

}  // namespace veltrane::desktop
