// A text written as a JSON string, as nlohmann-json's writer writes it with ill-formed UTF-8
// replaced: quotation mark, backslash and the five short escapes (\b \f \n \r \t), other control
// characters as \u00xx in lower case, everything else (DEL and UTF-8 included) as it stands, and
// each maximal ill-formed subpart of UTF-8 as one U+FFFD. Appends in place, with no copy of the
// text of its own, so that a caller with a budget for a large answer counts only `out`.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::codec {

void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace veltrane::codec
