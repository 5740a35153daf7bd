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
// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// Counting and trimming by character; an ill-formed subpart counts as one character (U+FFFD).
// The first `count` characters of the text.
std::string_view first_scalars(std::string_view text, std::size_t count) noexcept;
// The first `count` characters of the text, followed by "..." when the text holds more: what a
// message quotes of an outside text, so that no message grows with what it quotes.
std::string excerpt(std::string_view text, std::size_t count);
// The excerpt an error text gives of a value it refuses.
inline constexpr std::size_t QUOTED_CHARACTERS = 512;
// The length in UTF-16 code units, as a JavaScript page counts offsets.
std::size_t utf16_length(std::string_view text) noexcept;
// Without the leading and trailing characters of Unicode's White_Space property; an ill-formed
// subpart is not white space, so trimming stops at it.
std::string_view trim_white_space(std::string_view text) noexcept;

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace veltrane::utf8
