#pragma once

#include <cstddef>
#include <string_view>

namespace quennet::detail {

// Outside JSON nested deeper than this is treated as unparsable: the writer walks values
// recursively and must not run out of stack on hostile input.
inline constexpr std::size_t MAX_JSON_NESTING = 128;

// Counts the open arrays and objects outside strings.
inline bool within_nesting_limit(std::string_view text) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_NESTING) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace quennet::detail
