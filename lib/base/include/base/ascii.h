// ASCII case rules for protocol text: header and method names, URL schemes and hosts, type
// names. Only 'A'..'Z' and 'a'..'z' change or match across case; every other byte (UTF-8 ones
// among them) stays as it is, whatever the process's locale says (GTK sets the user's locale at
// start, and the C library's tolower follows it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::base {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void ascii_lower_in_place(std::string& text) noexcept {
  for (char& c : text) c = ascii_lower(c);
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace veltrane::base
