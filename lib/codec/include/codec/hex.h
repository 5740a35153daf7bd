// Bytes as hexadecimal text: digests, nonces, escapes and percent-encoding all write it here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::codec {

enum class HexCase : std::uint8_t { Lower, Upper };

// Two digits for one byte; inline because the log line's escapes call it per byte.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase c = HexCase::Lower) {
  const char* digits = c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string hex(std::span<const std::uint8_t> bytes, HexCase c = HexCase::Lower);
std::string hex(std::string_view bytes, HexCase c = HexCase::Lower);

}  // namespace veltrane::codec
