// ChaCha with 8 rounds as a random generator: 32-byte key, 64-bit block counter and 64-bit
// stream number, each 64-byte block handed out as sixteen little-endian 32-bit words.
#pragma once

#include <array>
#include <cstdint>

namespace veltrane::gandrel {

class ChaCha8 {
 public:
  explicit ChaCha8(const std::array<uint8_t, 32>& seed, uint64_t stream = 0);

  uint32_t next_u32();
  uint64_t next_u64();  // the lower half comes first

  // The 64 keystream bytes of block `counter`, for checks against published vectors.
  std::array<uint8_t, 64> keystream_block(uint64_t counter) const;

 private:
  void refill();
  std::array<uint32_t, 16> block(uint64_t counter) const;

  std::array<uint32_t, 8> key_{};
  uint64_t stream_ = 0;
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> buffer_{};
  unsigned used_ = 16;
};

}  // namespace veltrane::gandrel
