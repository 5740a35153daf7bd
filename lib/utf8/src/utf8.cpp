#include "utf8/utf8.h"

#include <unicode/uchar.h>

namespace veltrane::utf8 {

Decoded decode(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong forms
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t j = pos + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= text.size()) return {0xFFFD, j - pos, false};
    const auto b = static_cast<unsigned char>(text[j]);
    if (b < lo || b > hi) return {0xFFFD, j - pos, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, j - pos, true};
}

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string to_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const Decoded d = decode(text, i);
    if (d.valid)
      out.append(text.substr(i, d.length));
    else
      out.append(REPLACEMENT);
    i += d.length;
  }
  return out;
}

std::string_view first_scalars(std::string_view text, std::size_t count) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n)
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode(text, i).length;
  return text.substr(0, i);
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0, i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      ++units;
      continue;
    }
    const Decoded d = decode(text, i);
    units += d.code_point >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return units;
}

namespace {
bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!d.valid || !white_space(d.code_point)) break;
    begin += d.length;
  }
  // From the end: step back to the last lead byte (at most three continuation bytes); the
  // character counts only when it decodes well and ends exactly at the end.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = end - 1;
    while (at > begin && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      --at;
    const Decoded d = decode(text, at);
    if (!d.valid || at + d.length != end || !white_space(d.code_point)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace veltrane::utf8
