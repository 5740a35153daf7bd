// The build record's two per-build values, taken once at configure time (see
// cmake/VeltraneSettings.cmake) and compiled into one generated source file.
#pragma once

#include <string_view>

namespace veltrane::settings {

// The source revision built: 40 hexadecimal characters, or "unknown" outside a git checkout.
std::string_view git_sha();
// The stamp time as decimal seconds since 1970: SOURCE_DATE_EPOCH, else the commit time.
std::string_view stamp_epoch();

}  // namespace veltrane::settings
