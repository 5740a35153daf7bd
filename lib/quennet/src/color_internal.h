// Subsystem tag colours: fixed hues for the known tags, a stable derived hue for every other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quennet::color {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

inline constexpr float EXCLUSION_RADIUS = 20.0f;
inline constexpr float SUBSYSTEM_SATURATION = 70.0f;
inline constexpr float SUBSYSTEM_LIGHTNESS = 60.0f;
inline constexpr std::array<float, 5> RESERVED_HUES{16.0f, 33.0f, 120.0f, 225.0f, 280.0f};

float derive_subsystem_hue(std::string_view tag) noexcept;
Rgb derive_subsystem_rgb(std::string_view tag) noexcept;
std::string derive_subsystem_ansi(std::string_view tag);
std::string derive_subsystem_hex(std::string_view tag);

// The internal steps, reachable for tests.
std::uint64_t hash_string(std::string_view tag) noexcept;
bool is_near_reserved(float hue) noexcept;
float find_safe_hue(float hue) noexcept;
Rgb hsl_to_rgb(float hue) noexcept;

}  // namespace quennet::color
