/*
 * Reads claims out of a JWT's middle segment without checking its signature. Both public readers
 * start from decode_jwt_payload, and a token that cannot be read gives nothing rather than an
 * error.
 */
#include "pelmora/claims.h"

#include <array>

#include "codec/base64.h"
#include "json_object_internal.h"
#include "pelmora/time_text.h"

namespace veltrane::pelmora::claims {

namespace {

using detail::FieldKind;
using detail::FieldValue;

// The order is fixed: decode_jwt_payload picks the values by index and fills JwtClaims by
// position.
constexpr std::array<detail::FieldSpec, 6> CLAIM_FIELDS{{
    {"sub", FieldKind::String},
    {"email", FieldKind::String},
    {"org_id", FieldKind::String},
    {"permission_role", FieldKind::String},
    {"exp", FieldKind::Integer},
    {"iat", FieldKind::Integer},
}};

// Moves the string out, so a value can be read this way only once.
std::optional<std::string> text_of(FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}

std::optional<int64_t> integer_of(const FieldValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

}  // namespace

std::optional<JwtClaims> decode_jwt_payload(std::string_view token) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  // Exactly two dots are accepted. In "a.b.c" they are at 1 and 3, and the payload is the one
  // character at 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const auto payload = codec::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto values =
      detail::read_object_fields(*payload, CLAIM_FIELDS, detail::DuplicateRule::KnownFields);
  if (!values) return std::nullopt;
  auto& v = *values;
  return JwtClaims{text_of(v[0]), text_of(v[1]),    text_of(v[2]),
                   text_of(v[3]), integer_of(v[4]), integer_of(v[5])};
}

std::optional<std::string> extract_token_expiry(std::string_view token) {
  const auto c = decode_jwt_payload(token);
  if (!c || !c->exp) return std::nullopt;
  // Gives nothing as well when exp lies outside the calendar's range.
  return format_time_text(Instant{*c->exp, 0});
}

std::optional<UserClaims> validate_token_claims(std::string_view token) {
  auto c = decode_jwt_payload(token);
  // Presence is enough: an empty sub passes.
  if (!c || (!c->sub && !c->email)) return std::nullopt;
  return UserClaims{std::move(*c)};
}

}  // namespace veltrane::pelmora::claims
