// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): checks,
// decoding, and the lossy conversion every outside text goes through before it is shown or stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::utf8 {

struct Decoded {
  char32_t code_point;  // U+FFFD for an ill-formed sequence
  std::size_t length;   // bytes consumed: the whole character, or the maximal ill-formed subpart
  bool valid;
};

// Decodes the character that starts at byte `pos` (pos < text.size()).
Decoded decode(std::string_view text, std::size_t pos) noexcept;
bool is_valid(std::string_view text) noexcept;
// Every ill-formed subpart becomes one U+FFFD, as Unicode's "maximal subpart" practice says.
std::string to_lossy(std::string_view text);

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace veltrane::utf8
