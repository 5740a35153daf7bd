// The claims of a sign-in access token (a JWT), read from its payload WITHOUT any check of the
// signature. They say who the token claims to be for; they prove nothing, so no access decision
// may rest on them. Pure functions of the token text: no state, no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::pelmora::claims {

struct JwtClaims {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> org_id;
  std::optional<std::string> permission_role;
  std::optional<int64_t> exp;  // seconds since 1970-01-01T00:00:00Z
  std::optional<int64_t> iat;
  bool operator==(const JwtClaims&) const = default;
};

// Claims that name a user (`sub` or `email` present).
struct UserClaims : JwtClaims {};

// The payload's claims, or nothing unless the token is three dot-separated pieces whose middle
// one is unpadded base64url of one JSON object in which each of the six claims is missing, null
// or of its type (text, or an integer in the signed 64-bit range) and written at most once.
// Other keys are skipped. One bad claim makes all of them absent.
std::optional<JwtClaims> decode_jwt_payload(std::string_view token);

// `exp` as RFC 3339 text in UTC with no fraction and the offset "+00:00"; nothing without a
// readable `exp` or for one beyond the calendar's years.
std::optional<std::string> extract_token_expiry(std::string_view token);

// The decoded claims when they have `sub` or `email`. Neither expiry nor role is tested.
std::optional<UserClaims> validate_token_claims(std::string_view token);

}  // namespace veltrane::pelmora::claims
