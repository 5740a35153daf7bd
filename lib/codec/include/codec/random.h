// Random bytes from the kernel (getrandom(2)) for nonces, tokens and seeds.
#pragma once

#include <cstdint>
#include <span>

namespace veltrane::codec {

// Fills `out` from the kernel's generator, waiting for it to be seeded where it is not yet.
// False when the kernel gave fewer bytes (no getrandom on a very old kernel): what a caller
// then does (stop, or take a weaker source) is its own choice.
bool fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace veltrane::codec
