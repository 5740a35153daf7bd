// Strict base64url without padding, as JWT segments are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::pelmora::detail {

// The decoded bytes, or nothing for a character outside A-Z a-z 0-9 - _ (padding and white
// space included), a length that leaves one character over, or non-zero surplus bits in the
// last character (so every byte string has exactly one accepted encoding).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace veltrane::pelmora::detail
