/*
 * Checks, repairs and decodes UTF-8, keeping no state between calls. One scanner judges the
 * sequence at a position; the checker stops at the first ill-formed one, while the repairer
 * substitutes it and carries on behind it. The decoder tests nothing and can read past the end of
 * ill-formed text, so its input must have passed the check or the repair first.
 */
#include "utf8_internal.h"

namespace veltrane::pelmora::detail {

namespace {

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1) that a decoder replaces by one U+FFFD.
size_t sequence_length(std::string_view s, size_t pos, size_t& bad) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = byte(pos + k);
    // Only the byte right after the lead has a narrowed range: E0 80 fails here because `lo` is
    // A0, which shuts out overlong forms.
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The failing byte is not counted, so the caller looks at it again as a possible start: E2
      // 82 41 gives 2, and the 41 survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t bad = 0;
  for (size_t pos = 0; pos < s.size();) {
    const size_t n = sequence_length(s, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t bad = 0;
  for (size_t pos = 0; pos < s.size();) {
    const size_t n = sequence_length(s, pos, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  const char32_t b0 = byte(pos);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    pos += 2;
    // `pos` has already moved, so bytes are addressed backwards from it: C3 A9 gives (3 << 6) | 29
    // hex = U+00E9.
    return ((b0 & 0x1F) << 6) | (byte(pos - 1) & 0x3F);
  }
  if (b0 < 0xF0) {
    pos += 3;
    return ((b0 & 0x0F) << 12) | ((byte(pos - 2) & 0x3F) << 6) | (byte(pos - 1) & 0x3F);
  }
  pos += 4;
  return ((b0 & 0x07) << 18) | ((byte(pos - 3) & 0x3F) << 12) | ((byte(pos - 2) & 0x3F) << 6) |
         (byte(pos - 1) & 0x3F);
}

}  // namespace veltrane::pelmora::detail
