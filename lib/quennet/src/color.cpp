/*
 * Turns a subsystem tag into a colour, written as a terminal escape or as a hex text. A known tag
 * has its hue in a table; for another one the hash modulo 360 is the hue, turned by 45 degrees
 * when it lies near a reserved one. hsl_to_rgb then applies the fixed saturation and lightness.
 * Nothing is stored between calls, so a tag's colour depends on its bytes alone.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "color_internal.h"

namespace quennet::color {
namespace {

struct KnownSubsystem {
  std::string_view tag;
  float hue;
};
constexpr KnownSubsystem KNOWN_SUBSYSTEMS[] = {
    {"DSK", 195.0f}, {"SRV", 45.0f}, {"UVI", 75.0f}, {"ODX", 330.0f}, {"MRF", 255.0f},
};

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // SipHash-1-3: one compression round
    v0 ^= m;
  }
};

}  // namespace

// SipHash-1-3 with both keys zero over the tag's bytes and a closing 0xFF byte, so hues stay the
// same across runs and processes.
std::uint64_t hash_string(std::string_view tag) noexcept {
  SipState s;
  const std::size_t len = tag.size() + 1;
  std::uint64_t block = 0;
  int filled = 0;
  auto feed = [&](unsigned char byte) {
    // The first byte goes lowest: "AB" and the closing byte leave 0xFF4241 in the block.
    block |= static_cast<std::uint64_t>(byte) << (8 * filled);
    if (++filled == 8) {
      s.compress(block);
      block = 0;
      filled = 0;
    }
  };
  for (char c : tag) feed(static_cast<unsigned char>(c));
  feed(0xFF);
  // At most seven bytes are pending here, so the top byte is free for the length. For "AB" the
  // length is 3 and the last block is 0x0300000000FF4241.
  block |= static_cast<std::uint64_t>(len & 0xFF) << 56;
  s.compress(block);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool is_near_reserved(float hue) noexcept {
  for (float reserved : RESERVED_HUES) {
    float distance = std::fabs(hue - reserved);
    // Hues lie on a circle: 357 and 16 differ by 341, which is really 19 degrees and so counts as
    // near. A distance of exactly the radius does not.
    if (distance > 180.0f) distance = 360.0f - distance;
    if (distance < EXCLUSION_RADIUS) return true;
  }
  return false;
}

float find_safe_hue(float hue) noexcept {
  if (is_near_reserved(hue)) return std::fmod(hue + 45.0f, 360.0f);
  return hue;
}

float derive_subsystem_hue(std::string_view tag) noexcept {
  // A table hue is returned as it stands, without the reserved test: 45 for SRV is only 12 from
  // the reserved 33.
  for (const auto& known : KNOWN_SUBSYSTEMS)
    if (known.tag == tag) return known.hue;
  return find_safe_hue(static_cast<float>(hash_string(tag) % 360));
}

// Expects a hue from 0 up to 360. With the fixed saturation and lightness c is 0.56 and m is 0.32,
// so channels run from 82 to 224. Hue 195 gives h = 3.25 and x = 0.42, hence 82, 189, 224.
Rgb hsl_to_rgb(float hue) noexcept {
  const float s = SUBSYSTEM_SATURATION / 100.0f;
  const float l = SUBSYSTEM_LIGHTNESS / 100.0f;
  const float c = (1.0f - std::fabs(2.0f * l - 1.0f)) * s;
  const float h = hue / 60.0f;
  const float x = c * (1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f));
  const float m = l - c / 2.0f;
  float r, g, b;
  if (h < 1.0f) {
    r = c;
    g = x;
    b = 0;
  } else if (h < 2.0f) {
    r = x;
    g = c;
    b = 0;
  } else if (h < 3.0f) {
    r = 0;
    g = c;
    b = x;
  } else if (h < 4.0f) {
    r = 0;
    g = x;
    b = c;
  } else if (h < 5.0f) {
    r = x;
    g = 0;
    b = c;
  } else {
    r = c;
    g = 0;
    b = x;
  }
  auto channel = [m](float v) {
    return static_cast<std::uint8_t>(std::clamp(std::round((v + m) * 255.0f), 0.0f, 255.0f));
  };
  return {channel(r), channel(g), channel(b)};
}

Rgb derive_subsystem_rgb(std::string_view tag) noexcept {
  return hsl_to_rgb(derive_subsystem_hue(tag));
}

std::string derive_subsystem_ansi(std::string_view tag) {
  const Rgb c = derive_subsystem_rgb(tag);
  // The longest escape has 19 characters, so it is not cut and n is its true length.
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um", c.r, c.g, c.b);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string derive_subsystem_hex(std::string_view tag) {
  const Rgb c = derive_subsystem_rgb(tag);
  // Exactly seven characters and the closing NUL.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return std::string(buf, 7);
}

}  // namespace quennet::color
