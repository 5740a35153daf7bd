// UTF-8 checks for text that comes from outside (environment, files, token payloads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::pelmora::detail {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

// Decodes the code point at `pos` of well-formed UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view s, size_t& pos);

}  // namespace veltrane::pelmora::detail
