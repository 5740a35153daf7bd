/*
 * Scans text byte by byte for control characters: ASCII ones, those except tab, or those plus
 * UTF-8 encoded C1.
 */
#include "utf8/controls.h"

namespace veltrane::utf8 {
namespace {

constexpr bool ascii_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool has_ascii_control(std::string_view text) noexcept {
  // Unsigned, since bytes from 0x80 up could otherwise be negative and count as below 0x20.
  for (unsigned char c : text)
    if (ascii_control(c)) return true;
  return false;
}

bool has_ascii_control_but_tab(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (ascii_control(c) && c != '\t') return true;
  return false;
}

bool has_control_character(std::string_view utf8) noexcept {
  // Single-byte steps suffice because 0xC2 is never a continuation byte; C2 9F is caught, C2 A0
  // passes.
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (ascii_control(c)) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xc2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace veltrane::utf8
