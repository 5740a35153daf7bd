/*
 * Writes bytes as hexadecimal text, with the string-returning forms built on the appending one.
 */
#include "codec/hex.h"

namespace veltrane::codec {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase c) {
  out.reserve(out.size() + 2 * bytes.size());
  // A single byte selects the header's inline overload, so this does not recurse.
  for (std::uint8_t b : bytes) append_hex(out, b, c);
}

std::string hex(std::span<const std::uint8_t> bytes, HexCase c) {
  std::string out;
  append_hex(out, bytes, c);
  return out;
}

std::string hex(std::string_view bytes, HexCase c) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), c);
}

}  // namespace veltrane::codec
