// The texts the Python classes show for themselves. Tokens are never part of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pelmora/claims.h"
#include "pelmora/tokens.h"

namespace veltrane::pelmora {

// `None`, or `Some("...")` with quotation mark, backslash, tab, CR, LF and NUL escaped by a
// backslash and other control, unprintable and grapheme-extending characters as \u{hex}.
std::string shown(const std::optional<std::string>& value);

// "UserClaims(sub=..., email=..., org_id=..., permission_role=...)" (exp and iat not shown).
std::string user_claims_repr(const claims::UserClaims& c);

// "TokenData(access_token=..., refresh_token=..., expires_at=<shown>, saved_at=<text>)": the
// dots are literal, so neither token ever appears.
std::string token_data_repr(const TokenData& t);

}  // namespace veltrane::pelmora
