// Pieces shared by the bootstrap sources.
#pragma once

#include <mutex>
#include <string>
#include <system_error>

namespace veltrane::runtime {

// "<message> (os error N)" for an error code from the file system.
std::string fs_error_text(const std::error_code& ec);

// Held by every operation that changes the private environment, so that two set-ups (the boot
// task's and the page's command) never work on the same folders at once.
std::mutex& setup_mutex();

}  // namespace veltrane::runtime
