// BLAKE3 digests (unkeyed, standard 32-byte output) over byte strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace veltrane::blake3 {

inline constexpr std::size_t DIGEST_LEN = 32;
using Digest = std::array<std::uint8_t, DIGEST_LEN>;

// Incremental hashing for data that arrives in pieces.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest digest(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal digits, as b3sum prints them.
std::string hex_digest(std::span<const std::uint8_t> bytes);
std::string to_hex(const Digest& d);

}  // namespace veltrane::blake3
