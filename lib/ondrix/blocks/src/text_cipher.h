// The keystream that keeps the instruction texts out of plain view in the built program. It is
// no protection against a determined reader (the key ships with the program); it only means the
// texts cannot be lifted from the binary with a strings dump. The build step and the library
// both use this one function, and applying it twice gives the text back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ondrix::prompts::texts::cipher {

inline constexpr std::uint64_t TEXT_KEY = 0x5be1'7a4c'c90d'3e27ULL;

// XORs `bytes` in place with the keystream of text number `index`.
inline void apply(char* bytes, std::size_t size, std::size_t index) {
  std::uint64_t state = TEXT_KEY ^ ((index + 1) * 0x9e37'79b9'7f4a'7c15ULL);
  for (std::size_t at = 0; at < size; at += 8) {
    state += 0x9e37'79b9'7f4a'7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && at + k < size; ++k)
      bytes[at + k] = static_cast<char>(static_cast<unsigned char>(bytes[at + k]) ^
                                        static_cast<unsigned char>(z >> (8 * k)));
  }
}

}  // namespace ondrix::prompts::texts::cipher
