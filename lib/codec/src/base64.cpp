/*
 * Converts between bytes and Base64 text in two alphabets. Standard text is written by OpenSSL
 * with its padding, URL-safe text by a bit accumulator without any. The three public decoders
 * share one loop that knows no '=', so the standard ones cut the padding off first.
 */
#include "codec/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace veltrane::codec {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded; the standard alphabet is written by OpenSSL (append_base64).
std::string encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Written bits are never cleared: they move up and fall off the unsigned word, and the mask
    // below picks the six wanted.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  // One or two bytes over leave 2 or 4 bits, filled with zeros on the right: the byte 'M' gives
  // "TQ".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Refusing keeps one text per byte string: otherwise "TQ" and "TR" would both decode to 'M'.
enum class Surplus { Refused, Dropped };

std::optional<std::string> decode(std::string_view text, std::string_view alphabet,
                                  Surplus surplus = Surplus::Refused) {
  // One character beyond whole groups holds six bits, too few for a byte.
  if (surplus == Surplus::Refused && text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (surplus == Surplus::Refused && bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  // OpenSSL's block encoder takes an int length: whole groups of three bytes at a time.
  constexpr std::size_t CHUNK = std::size_t{3} << 20;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    // Each part but the last is a multiple of three bytes, so padding can appear only at the very
    // end.
    const std::string_view part = bytes.substr(0, CHUNK);
    const std::size_t at = out.size();
    out.resize(at + (part.size() + 2) / 3 * 4);
    // The encoder also stores a closing NUL, which lands on the string's own terminator and is not
    // counted in `n`.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                  reinterpret_cast<const unsigned char*>(part.data()),
                                  static_cast<int>(part.size()));
    out.resize(at + static_cast<std::size_t>(n));
    bytes.remove_prefix(part.size());
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Takes off at most two; a third '=' stays in the text and decode refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), STANDARD);
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  // With no '=' find gives npos, and substr then keeps the whole text.
  return decode(text.substr(0, text.find('=')), STANDARD, Surplus::Dropped);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE); }

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, URL_SAFE);
}

}  // namespace veltrane::codec
