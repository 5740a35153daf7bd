/*
 * Wraps the C hasher in a movable class with its state on the heap, and builds the one-call digest
 * and its hexadecimal text on that class.
 */
#include "blake3/blake3.h"

#include <blake3.h>  // the official C implementation

#include "codec/hex.h"

namespace veltrane::blake3 {

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
// Defaulted here, where State is complete, because unique_ptr cannot delete an incomplete type.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->h, bytes.data(), bytes.size());
}

// The C finalize leaves the state unchanged, so more updates may follow.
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

std::string to_hex(const Digest& d) { return codec::hex(d); }

std::string hex_digest(std::span<const std::uint8_t> bytes) { return to_hex(digest(bytes)); }

}  // namespace veltrane::blake3
