/*
 * Checks the text, has the strict reader parse it in a shape made from the wanted fields, then
 * turns those fields into typed values by position. One bad field refuses the whole text.
 */
#include "json_object_internal.h"
#include "jsonread/jsonread.h"
#include "utf8/utf8.h"

namespace veltrane::pelmora::detail {

std::optional<std::vector<FieldValue>> read_object_fields(std::string_view text,
                                                          std::span<const FieldSpec> fields,
                                                          DuplicateRule duplicates) {
  // nlohmann-json skips a leading byte-order mark; strict JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF") || !veltrane::utf8::is_valid(text)) return std::nullopt;
  jsonread::Shape shape{.kind = jsonread::Shape::Kind::Record,
                        .repeats = duplicates == DuplicateRule::AnyKey
                                       ? jsonread::Shape::Repeats::Any
                                       : jsonread::Shape::Repeats::Named};
  for (const auto& f : fields) shape.members.push_back({f.name, &jsonread::strict_shape()});
  auto object = jsonread::read(text, shape);
  if (!object || !object->is_object()) return std::nullopt;

  // Starts out as absent throughout; a missing or null field is simply left that way.
  std::vector<FieldValue> values(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = object->find(fields[i].name);
    if (it == object->end() || it->is_null()) continue;
    if (fields[i].kind == FieldKind::String) {
      if (!it->is_string()) return std::nullopt;
      values[i] = it->get<std::string>();
    } else {
      // a whole number in the signed 64-bit range; a fraction or an exponent is no integer
      if (!it->is_number_integer()) return std::nullopt;
      // A positive number may be held unsigned, and 9223372036854775808 would turn negative in the
      // conversion below.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
      // The result keeps the index of the field, which callers rely on to pick values.
      values[i] = it->get<std::int64_t>();
    }
  }
  return values;
}

}  // namespace veltrane::pelmora::detail
