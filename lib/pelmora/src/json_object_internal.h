// Reads one JSON object of named scalar fields strictly, through the shared strict reader: the
// values of other keys are never built or examined, whatever they hold, and duplicate keys
// (which a DOM parser would silently merge) are seen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::pelmora::detail {

enum class FieldKind { String, Integer };  // Integer: a JSON integer in the signed 64-bit range

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

enum class DuplicateRule {
  AnyKey,      // any top-level key written twice refuses the text
  KnownFields  // only a named field written twice does; other keys may repeat
};

// Absent (missing or null), a string, or an integer.
using FieldValue = std::variant<std::monostate, std::string, int64_t>;

// The value of each field of `fields`, in that order; nothing when the text is not exactly one
// JSON object (white space around it allowed; no byte-order mark, comments or trailing text),
// is not valid UTF-8, has a field of the wrong kind, or breaks `duplicates`. Keys other than
// the fields are skipped whatever their values (numbers beyond a double's range included).
std::optional<std::vector<FieldValue>> read_object_fields(std::string_view text,
                                                          std::span<const FieldSpec> fields,
                                                          DuplicateRule duplicates);

}  // namespace veltrane::pelmora::detail
