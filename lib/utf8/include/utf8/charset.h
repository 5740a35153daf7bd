// Text in a character set that a peer declares, made UTF-8 through ICU's converters, so that the
// names and tables are the ones ICU keeps (IANA names and their aliases), not a list of ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::utf8 {

// `bytes` read in the character set named `charset` (an IANA name or alias, any letter case),
// as UTF-8; a byte sequence the set does not define becomes U+FFFD. Nullopt when ICU knows no
// set of that name (or the name is empty), so that the caller can fall back to its default.
std::optional<std::string> from_charset(std::string_view bytes, std::string_view charset);

}  // namespace veltrane::utf8
