// Base64 text in the two alphabets the project meets: standard with padding (schemas in JSON
// replies, signatures and keys) and URL-safe without padding (spool file names, token segments).
// The decoders are strict, one accepted encoding per byte string, but for the one named lenient.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::codec {

std::string base64_encode(std::string_view bytes);
// The same, appended to `out` in place (it grows by exactly base64 of `bytes`, no copy beside).
void append_base64(std::string& out, std::string_view bytes);
// Standard alphabet; padded to a multiple of four with '='.
std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet as a page's script may write it: the text ends at its first '=' (padding is
// optional and nothing after it is read) and surplus bits of the last character are dropped;
// any other character outside the alphabet is refused.
std::optional<std::string> base64_decode_lenient(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet, no padding; non-zero surplus bits in the last character are refused.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace veltrane::codec
