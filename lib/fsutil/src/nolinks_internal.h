// The two ways open_no_symlinks works, each on its own so tests can hold both to one rule.
#pragma once

#include "fsutil/nolinks.h"

namespace veltrane::fsutil::detail {

std::expected<UniqueFd, std::error_code> open_no_symlinks_openat2(const std::filesystem::path& path,
                                                                  int flags);
std::expected<UniqueFd, std::error_code> open_no_symlinks_walk(const std::filesystem::path& path,
                                                               int flags);

}  // namespace veltrane::fsutil::detail
