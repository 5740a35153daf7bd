// Unsigned test tokens: the claim reader never looks at the header or the signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora_test {

inline std::string b64url(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // `acc` is never cleared: old bits fall off the top, and at most 12 bits are pending here.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 63];
    }
  }
  // Zero bits fill the last character: "A" leaves 01, which becomes 010000, giving "QQ".
  if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 63];
  return out;
}

inline std::string token(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload) + ".c2ln";
}

// `sub` goes in unescaped, so it must not hold quotes or backslashes.
inline std::string token_expiring(int64_t exp, std::string_view sub = "user-1") {
  return token(R"({"sub":")" + std::string(sub) + R"(","exp":)" + std::to_string(exp) + "}");
}

}  // namespace pelmora_test
