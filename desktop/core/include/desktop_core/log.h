// The desktop program's own records: tag DSK, the caller's source position, all targets.
#pragma once

#include <quennet/tagged_log.h>

#include <string_view>

namespace veltrane::desktop {

inline constexpr std::string_view DESKTOP_TAG = "DSK";

// dsk_log(Level::Warn, "...") or dsk_log.trace("..."), with extras as the logger takes them.
inline constinit quennet::TaggedLog dsk_log{DESKTOP_TAG};

}  // namespace veltrane::desktop
