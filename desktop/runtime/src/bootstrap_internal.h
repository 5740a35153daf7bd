// Pieces shared by the bootstrap sources.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "utf8/utf8.h"

namespace veltrane::runtime {

// "<message> (os error N)" for an error code from the file system.
std::string fs_error_text(const std::error_code& ec);

// SHA-256 of a file as 64 lower-case hex digits; `read_error` prefixes the OS error text.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& file,
                                                    const char* read_error);

// Held by every operation that changes the private environment, so that two set-ups (the boot
// task's and the page's command) never work on the same folders at once.
std::mutex& setup_mutex();

}  // namespace veltrane::runtime
