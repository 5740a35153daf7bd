/*
 * Builds the repr texts of the two classes.
 */
#include "pelmora/repr.h"

#include "codec/debug_quote.h"

namespace veltrane::pelmora {

// Tells an absent value, None, from a present one, which is quoted inside Some(...).
std::string shown(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  codec::append_debug_quoted(out, *value);
  out += ')';
  return out;
}

std::string user_claims_repr(const claims::UserClaims& c) {
  return "UserClaims(sub=" + shown(c.sub) + ", email=" + shown(c.email) +
         ", org_id=" + shown(c.org_id) + ", permission_role=" + shown(c.permission_role) + ")";
}

std::string token_data_repr(const TokenData& t) {
  // The tokens are deliberately not read here; keep them out when adding fields.
  return "TokenData(access_token=..., refresh_token=..., expires_at=" + shown(t.expires_at) +
         ", saved_at=" + t.saved_at + ")";
}

}  // namespace veltrane::pelmora
