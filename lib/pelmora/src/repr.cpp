#include "pelmora/repr.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "utf8/utf8.h"

namespace veltrane::pelmora {

namespace {

// Separators other than the plain space, control and format characters, surrogates, private-use
// and unassigned code points are not shown as themselves.
bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, std::string_view text) {
  // Text read from files and payloads is valid UTF-8; anything else is shown replaced.
  const std::string checked = veltrane::utf8::to_lossy(text);
  for (size_t pos = 0; pos < checked.size();) {
    const size_t start = pos;
    const auto decoded = veltrane::utf8::decode(checked, pos);
    const char32_t c = decoded.code_point;
    pos += decoded.length;
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(checked, start, pos - start);
    }
  }
}

}  // namespace

std::string shown(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  append_escaped(out, *value);
  out += "\")";
  return out;
}

std::string user_claims_repr(const claims::UserClaims& c) {
  return "UserClaims(sub=" + shown(c.sub) + ", email=" + shown(c.email) +
         ", org_id=" + shown(c.org_id) + ", permission_role=" + shown(c.permission_role) + ")";
}

std::string token_data_repr(const TokenData& t) {
  return "TokenData(access_token=..., refresh_token=..., expires_at=" + shown(t.expires_at) +
         ", saved_at=" + t.saved_at + ")";
}

}  // namespace veltrane::pelmora
