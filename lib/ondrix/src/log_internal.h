// The library's one road to the logging library: every record goes out under the tag "ODX",
// naming its source as the module path ("lib/ondrix/src/inference"). Tests see every record
// through `log::odx.set_observer`.
#pragma once

#include <quennet/tagged_log.h>

#include <string_view>

namespace ondrix::log {

using Level = quennet::Level;

inline constexpr std::string_view TAG = "ODX";

// The source path as the records name it, e.g. "lib/ondrix/src/inference".
std::string_view module_path(std::string_view file) noexcept;

inline constinit quennet::TaggedLog odx{TAG, &module_path};

}  // namespace ondrix::log
