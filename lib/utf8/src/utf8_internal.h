// The validator's two paths, reachable by tests so each can be held against the other.
#pragma once

#include <string_view>

namespace veltrane::utf8::detail {

// Word-at-a-time over ASCII, one well-formedness table per multi-byte character.
bool is_valid_scalar(std::string_view text) noexcept;
// 32 bytes per step with AVX2; only call when cpu_has_avx2() says so.
bool is_valid_avx2(std::string_view text) noexcept;
bool cpu_has_avx2() noexcept;

}  // namespace veltrane::utf8::detail
