#include "utf8/utf8.h"

#include <immintrin.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

#include "utf8_internal.h"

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

namespace detail {
namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

std::uint64_t load8(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

bool is_valid_scalar(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    if (end - p >= 16) {
      // Text is mostly ASCII: skip it sixteen bytes at a time.
      if (((load8(p) | load8(p + 8)) & HIGH_BITS) == 0) {
        p += 16;
        continue;
      }
    }
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    // The ranges of the second byte that keep a sequence well-formed (no overlongs, surrogates
    // or code points past U+10FFFF); every later byte is 80..BF.
    const std::ptrdiff_t left = end - p;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left < 3) return false;
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return false;
      p += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left < 4) return false;
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The table method for vectors (Keiser and Lemire, "Validating UTF-8 in less than one instruction
// per byte", 2021): three 16-entry tables over the high and low nibble of each byte's predecessor
// and the high nibble of the byte itself flag every ill-formed pair; a fourth test checks that the
// third and fourth bytes of long sequences are continuations.
namespace {

// Error classes of a byte pair, one bit each.
constexpr std::uint8_t TOO_SHORT = 1 << 0;   // lead byte not followed by a continuation
constexpr std::uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0, C1
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;
constexpr std::uint8_t OVERLONG_4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t TWO_CONTS = 1 << 7;   // continuation after continuation
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

__attribute__((target("avx2"))) __m256i table16(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2,
                                                std::uint8_t t3, std::uint8_t t4, std::uint8_t t5,
                                                std::uint8_t t6, std::uint8_t t7, std::uint8_t t8,
                                                std::uint8_t t9, std::uint8_t t10, std::uint8_t t11,
                                                std::uint8_t t12, std::uint8_t t13,
                                                std::uint8_t t14, std::uint8_t t15) {
  return _mm256_setr_epi8(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15, t0,
                          t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13, t14, t15);
}

// The input shifted by n bytes towards the end, the first n bytes taken from the previous block.
template <int N>
__attribute__((target("avx2"))) __m256i prev_bytes(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

struct Avx2Checker {
  __m256i byte_1_high, byte_1_low, byte_2_high, low_nibble;

  __attribute__((target("avx2"))) Avx2Checker() {
    byte_1_high = table16(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
                          TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
                          TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
                          TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
    constexpr std::uint8_t LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;
    byte_1_low = table16(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY,
                         CARRY, CARRY | TOO_LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE,
                         LARGE, LARGE | SURROGATE, LARGE, LARGE);
    constexpr std::uint8_t CONT = TOO_LONG | OVERLONG_2 | TWO_CONTS;
    byte_2_high = table16(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
                          TOO_SHORT, TOO_SHORT, CONT | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
                          CONT | OVERLONG_3 | TOO_LARGE, CONT | SURROGATE | TOO_LARGE,
                          CONT | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
    low_nibble = _mm256_set1_epi8(0x0F);
  }

  __attribute__((target("avx2"))) __m256i high_nibble(__m256i v) const {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
  }

  // Non-zero bytes where the block (with the end of the previous one) is ill-formed.
  __attribute__((target("avx2"))) __m256i errors(__m256i input, __m256i prev) const {
    const __m256i prev1 = prev_bytes<1>(input, prev);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(byte_1_high, high_nibble(prev1)),
                         _mm256_shuffle_epi8(byte_1_low, _mm256_and_si256(prev1, low_nibble))),
        _mm256_shuffle_epi8(byte_2_high, high_nibble(input)));
    // Bytes two after an E0..FF lead, or three after an F0..FF lead, must be continuations.
    const __m256i third = _mm256_subs_epu8(prev_bytes<2>(input, prev), _mm256_set1_epi8(0x60));
    const __m256i fourth = _mm256_subs_epu8(prev_bytes<3>(input, prev), _mm256_set1_epi8(0x70));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    return _mm256_xor_si256(must_continue, special);
  }
};

}  // namespace

__attribute__((target("avx2"))) bool is_valid_avx2(std::string_view text) noexcept {
  static const Avx2Checker checker;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  __m256i prev = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  bool prev_ascii = true;
  std::size_t i = 0;
  auto step = [&](__m256i input) __attribute__((target("avx2"))) {
    const bool ascii = _mm256_movemask_epi8(input) == 0;
    // An ASCII block after an ASCII block has nothing to check; after any other block it may end
    // a sequence too early.
    if (!(ascii && prev_ascii)) error = _mm256_or_si256(error, checker.errors(input, prev));
    prev = input;
    prev_ascii = ascii;
  };
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (prev_ascii && _mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      prev = b;
      continue;
    }
    step(a);
    step(b);
    if (!_mm256_testz_si256(error, error)) return false;
  }
  for (; i + 32 <= n; i += 32) step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  if (i < n) {
    // The tail padded with zeros (ASCII), so a sequence cut off by the end shows as too short.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    step(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  // One block of zeros after the end finds a sequence the last block leaves open.
  step(_mm256_setzero_si256());
  return _mm256_testz_si256(error, error) != 0;
}

bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace detail

bool is_valid(std::string_view text) noexcept {
  // Short texts (names, keys, tags) are not worth the vector set-up.
  if (text.size() >= 64 && detail::cpu_has_avx2()) return detail::is_valid_avx2(text);
  return detail::is_valid_scalar(text);
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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

std::string excerpt(std::string_view text, std::size_t count) {
  std::string_view head = first_scalars(text, count);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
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
