#include "codec/json_string.h"

#include <emmintrin.h>

#include <bit>

#include "codec/hex.h"
#include "utf8/utf8.h"

namespace veltrane::codec {
namespace {

// The bytes of 16 at `s` that need care, as a bit mask (lowest bit first). The signed compare
// counts the bytes of multi-byte characters (0x80 and up) with the controls.
unsigned care_mask16(const char* s) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i care = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(care));
}

// The short escape letter of an ASCII byte that has one (\" \\ \b \f \n \r \t), else 0.
constexpr char short_escape(unsigned char b) noexcept {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Walks `text` as the writer does: plain runs, then one byte or character that needs care.
// `plain(from, n)` takes a run of bytes that go out as they stand, `escaped(byte)` an ASCII byte
// written as an escape, `character(from, n, valid)` a multi-byte character or an ill-formed
// subpart (replaced).
template <typename Plain, typename Escaped, typename Character>
void walk(std::string_view text, Plain&& plain, Escaped&& escaped, Character&& character) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    for (; n - run >= 16; run += 16)
      if (const unsigned care = care_mask16(s + run)) {
        run += static_cast<std::size_t>(std::countr_zero(care));
        break;
      }
    if (n - run < 16)
      while (run < n && !json_byte_needs_care(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) plain(s + i, run - i);
    i = run;
    if (i == n) return;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      escaped(b);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text, i);
    character(s + i, d.length, d.valid);
    i += d.length;
  }
}

}  // namespace

bool json_string_is_verbatim(std::string_view text) noexcept {
  bool verbatim = true;
  walk(
      text, [](const char*, std::size_t) {}, [&](unsigned char) { verbatim = false; },
      [&](const char*, std::size_t, bool valid) { verbatim = verbatim && valid; });
  return verbatim;
}

std::size_t json_escaped_size(std::string_view text) noexcept {
  std::size_t size = 0;
  walk(
      text, [&](const char*, std::size_t n) { size += n; },
      [&](unsigned char b) { size += short_escape(b) ? 2 : 6; },
      [&](const char*, std::size_t n, bool valid) {
        size += valid ? n : utf8::REPLACEMENT.size();
      });
  return size;
}

namespace detail {

// The plain bytes before the first that needs care move sixteen at a time as one block: the
// store may run past them, never past the escaped text's end, which lies at least as far as the
// sixteen bytes of input still to come (no byte's escaped form is shorter than the byte).
[[gnu::noinline]] char* write_json_escaped_any(char* p, std::string_view text) noexcept {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t rest = n - i;
    if (rest >= 16) {
      const unsigned care = care_mask16(s + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
      const std::size_t plain = care == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(care));
      p += plain;
      i += plain;
      if (plain == 16) continue;
    } else if (char* end = copy_short_plain(p, s + i, rest)) {
      return end;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (!json_byte_needs_care(b)) {
      *p++ = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const utf8::Decoded d = utf8::decode(text, i);
      if (d.valid) {
        std::memcpy(p, s + i, d.length);
        p += d.length;
      } else {
        std::memcpy(p, utf8::REPLACEMENT.data(), utf8::REPLACEMENT.size());
        p += utf8::REPLACEMENT.size();
      }
      i += d.length;
      continue;
    }
    *p++ = '\\';
    if (const char letter = short_escape(b)) {
      *p++ = letter;
    } else {
      std::memcpy(p, "u00", 3);
      p = hex_digits(p + 3, b);
    }
    ++i;
  }
  return p;
}

}  // namespace detail

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  const std::size_t size = json_escaped_size(text) + 2;
  out.resize_and_overwrite(at + size, [&](char* buf, std::size_t) {
    char* p = buf + at;
    *p++ = '"';
    p = write_json_escaped(p, text);
    *p++ = '"';
    return static_cast<std::size_t>(p - buf);
  });
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace veltrane::codec
