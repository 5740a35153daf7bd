// The control-character rules that texts crossing into a protocol are held to: one name per rule,
// so that a header value, a multipart part name and a bearer token each say which one they keep.
#pragma once

#include <string_view>

namespace veltrane::utf8 {

// C0 controls (U+0000 to U+001F) and DEL: what no single-line ASCII field may carry.
bool has_ascii_control(std::string_view text) noexcept;

// As has_ascii_control, but a horizontal tab is allowed: the rule of an HTTP field value, which
// may hold tabs and bytes past 0x7f but never CR, LF, NUL or another control (RFC 9110 §5.5).
bool has_ascii_control_but_tab(std::string_view text) noexcept;

// Every control character of Unicode (general category Cc): the C0 controls, DEL and the C1
// controls U+0080 to U+009F in their UTF-8 form. For text a person gave, such as a token, where
// a C1 control is as much a sign of damage as a line break.
bool has_control_character(std::string_view utf8) noexcept;

}  // namespace veltrane::utf8
