// The runtime's records: tag DSK, the caller's source position, all targets. Tests and the
// runtime harness see them through `runtime_log.set_observer` (the desktop program's write
// policy keeps them off the console and the file).
#pragma once

#include <quennet/tagged_log.h>

namespace veltrane::runtime {

inline constinit quennet::TaggedLog runtime_log{"DSK"};

}  // namespace veltrane::runtime
