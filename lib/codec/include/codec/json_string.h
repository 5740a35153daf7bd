// A text written as a JSON string, as nlohmann-json's writer writes it with ill-formed UTF-8
// replaced: quotation mark, backslash and the five short escapes (\b \f \n \r \t), other control
// characters as \u00xx in lower case, everything else (DEL and UTF-8 included) as it stands, and
// each maximal ill-formed subpart of UTF-8 as one U+FFFD. The one writer of JSON strings: the log
// line's hot path writes through `write_json_escaped` into room it has bounded, everyone else
// appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace veltrane::codec {

// The one test of "does this need a look of its own in a JSON string": a control character, '"',
// '\\' or a byte of a multi-byte character (0x80 and up, which may be ill-formed). The word form
// tests eight bytes at once (any byte order); it may not tell which byte it was.
constexpr bool json_byte_needs_care(unsigned char c) noexcept {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}
// Inlined always: the log line's writer tests every short text with it.
[[gnu::always_inline]] constexpr bool json_word_needs_care(std::uint64_t eight) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  const std::uint64_t below_space = (eight - ONES * 0x20) & ~eight & HIGH;
  const std::uint64_t quote = eight ^ (ONES * '"'), backslash = eight ^ (ONES * '\\');
  return ((eight & HIGH) | below_space | ((quote - ONES) & ~quote & HIGH) |
          ((backslash - ONES) & ~backslash & HIGH)) != 0;
}

// True when the JSON string holds `text` as it stands between its quotes: nothing escaped and
// the text well-formed UTF-8.
bool json_string_is_verbatim(std::string_view text) noexcept;

// An escaped byte takes at most six bytes (\u00XX); an ill-formed subpart of at least one byte
// becomes the three bytes of U+FFFD.
inline constexpr std::size_t MAX_JSON_ESCAPED_PER_BYTE = 6;
// Room enough for `text` as a JSON string with its quotes.
constexpr std::size_t json_string_bound(std::string_view text) noexcept {
  return text.size() * MAX_JSON_ESCAPED_PER_BYTE + 2;
}
// The exact size of `text` escaped, without quotes; never less than `text.size()`.
std::size_t json_escaped_size(std::string_view text) noexcept;

namespace detail {
char* write_json_escaped_any(char* p, std::string_view text) noexcept;

inline std::uint64_t load8(const char* s) noexcept {
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}
inline std::uint32_t load4(const char* s) noexcept {
  std::uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// Copies a short text (fewer than 16 bytes) that needs no escapes with a few overlapping moves
// and returns the end; returns nullptr, having written nothing that counts, when it needs care.
[[gnu::always_inline]] inline char* copy_short_plain(char* p, const char* s,
                                                     std::size_t n) noexcept {
  if (n >= 8) {
    const std::uint64_t lo = load8(s), hi = load8(s + n - 8);
    if (json_word_needs_care(lo) || json_word_needs_care(hi)) return nullptr;
    std::memcpy(p, &lo, 8);
    std::memcpy(p + n - 8, &hi, 8);
  } else if (n >= 4) {
    const std::uint32_t lo = load4(s), hi = load4(s + n - 4);
    if (json_word_needs_care(lo | (std::uint64_t{hi} << 32))) return nullptr;
    std::memcpy(p, &lo, 4);
    std::memcpy(p + n - 4, &hi, 4);
  } else if (n > 0) {
    const char a = s[0], b = s[n / 2], c = s[n - 1];
    constexpr std::uint64_t PLAIN_FILL = 0x0101010101010101ULL * 'a' << 24;
    const std::uint64_t w = PLAIN_FILL | static_cast<unsigned char>(a) |
                            std::uint64_t{static_cast<unsigned char>(b)} << 8 |
                            std::uint64_t{static_cast<unsigned char>(c)} << 16;
    if (json_word_needs_care(w)) return nullptr;
    p[0] = a;
    p[n / 2] = b;
    p[n - 1] = c;
  }
  return p + n;
}
}  // namespace detail

// Writes `text` escaped (no quotes) at `p` and returns the end. `p` has room for
// `MAX_JSON_ESCAPED_PER_BYTE` bytes a byte of `text`, or for `json_escaped_size(text)` bytes:
// nothing is stored past the end returned. The usual short plain text (a key, a tag, a short
// value) is copied in place.
[[gnu::always_inline]] inline char* write_json_escaped(char* p, std::string_view text) noexcept {
  if (text.size() < 16)
    if (char* end = detail::copy_short_plain(p, text.data(), text.size())) return end;
  return detail::write_json_escaped_any(p, text);
}

// Appends `text` as a JSON string, growing `out` by exactly what it writes: a caller that
// reserved the answer's size, or holds a budget for a large answer, counts only `out`.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace veltrane::codec
