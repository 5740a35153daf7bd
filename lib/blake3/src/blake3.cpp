#include "blake3/blake3.h"

#include <blake3.h>  // the official C implementation

namespace veltrane::blake3 {

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->h, bytes.data(), bytes.size());
}

Digest Hasher::finalize() const {
  Digest out{};
  blake3_hasher_finalize(&state_->h, out.data(), out.size());
  return out;
}

Digest digest(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string to_hex(const Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = DIGITS[d[i] >> 4];
    out[2 * i + 1] = DIGITS[d[i] & 0x0f];
  }
  return out;
}

std::string hex_digest(std::span<const std::uint8_t> bytes) { return to_hex(digest(bytes)); }

}  // namespace veltrane::blake3
