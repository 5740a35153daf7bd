// A text in its debug form, for log lines, error texts and reprs that show a value a person
// should be able to read back: between double quotes, with quotation mark, backslash, tab,
// carriage return, line feed and NUL written \" \\ \t \r \n \0; other control characters,
// characters that do not print (format characters, surrogates, private use, unassigned code
// points, every separator but the plain space) and characters that extend a grapheme (combining
// marks) written \u{...}, the code point in lower-case hexadecimal without leading zeros; every
// other character as it stands. An ill-formed UTF-8 subpart shows as one U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrane::codec {

void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);
// A path as log and error texts quote it: its bytes in the debug form above.
inline std::string debug_path(const std::filesystem::path& path) {
  return debug_quoted(path.native());
}

}  // namespace veltrane::codec
