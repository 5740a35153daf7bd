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

// ", in folder "<dir>"": what a write failure adds to its text, so that a full or read-only
// disk names the place the program was writing to.
std::string in_folder(const std::filesystem::path& dir);

// Whether a failure's text says the disk (or the user's quota) is full, in the form both this
// program and uv write an operating-system error ("... (os error 28)").
bool says_disk_full(std::string_view text);

// SHA-256 of a file as 64 lower-case hex digits; `read_error` prefixes the OS error text.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& file,
                                                    const char* read_error);

// Held by every operation that changes the private environment, so that two set-ups (the boot
// task's and the page's command) never work on the same folders at once.
std::mutex& setup_mutex();

}  // namespace veltrane::runtime
