// Bytes as hexadecimal text: digests, nonces, escapes and percent-encoding all write it here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::codec {

enum class HexCase : std::uint8_t { Lower, Upper };

// Two digits for one byte, written at `p` (the end is returned) or appended; inline because the
// JSON string's escapes call it per byte.
inline char* hex_digits(char* p, std::uint8_t byte, HexCase c = HexCase::Lower) noexcept {
  const char* digits = c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  *p++ = digits[byte >> 4];
  *p++ = digits[byte & 0x0f];
  return p;
}
inline void append_hex(std::string& out, std::uint8_t byte, HexCase c = HexCase::Lower) {
  char two[2];
  hex_digits(two, byte, c);
  out.append(two, 2);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string hex(std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string hex(std::string_view bytes, HexCase c = HexCase::Lower);

}  // namespace veltrane::codec
