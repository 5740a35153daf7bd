/*
 * Expands a 32-byte seed and a stream number into a repeatable sequence of random words. next_u32
 * hands out a buffered block word by word and has refill compute the next one when it is spent;
 * next_u64 builds on it. keystream_block runs the same block function for a counter the caller
 * picks and leaves the generator's position alone.
 */
#include "chacha8.h"

#include <bit>

namespace veltrane::gandrel {
namespace {

constexpr std::array<uint32_t, 4> SIGMA = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr int DOUBLE_ROUNDS = 4;

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

}  // namespace

ChaCha8::ChaCha8(const std::array<uint8_t, 32>& seed, uint64_t stream) : stream_(stream) {
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first: bytes 01 02 03 04 give 0x04030201 on any host.
    key_[i] = uint32_t{seed[4 * i]} | uint32_t{seed[4 * i + 1]} << 8 |
              uint32_t{seed[4 * i + 2]} << 16 | uint32_t{seed[4 * i + 3]} << 24;
  }
}

std::array<uint32_t, 16> ChaCha8::block(uint64_t counter) const {
  std::array<uint32_t, 16> in{};
  for (int i = 0; i < 4; ++i) in[i] = SIGMA[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = static_cast<uint32_t>(stream_);
  in[15] = static_cast<uint32_t>(stream_ >> 32);
  std::array<uint32_t, 16> x = in;
  for (int r = 0; r < DOUBLE_ROUNDS; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    // Diagonals: these calls mix across the columns that the four above treat separately.
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // The rounds alone can be undone; adding the input back prevents that.
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

std::array<uint8_t, 64> ChaCha8::keystream_block(uint64_t counter) const {
  std::array<uint8_t, 64> out{};
  auto words = block(counter);
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  return out;
}

void ChaCha8::refill() {
  buffer_ = block(counter_++);
  used_ = 0;
}

uint32_t ChaCha8::next_u32() {
  // used_ starts at 16, so the first draw computes block 0.
  if (used_ >= 16) refill();
  return buffer_[used_++];
}

uint64_t ChaCha8::next_u64() {
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return lo | hi << 32;
}

}  // namespace veltrane::gandrel
