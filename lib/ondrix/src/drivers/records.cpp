/*
 * Turns a parsed JSON record into an array of member pointers, then each pointer into a typed
 * value or an error text. The member list given to read sets the slot order, so a caller picks
 * slot i for the i-th name and passes it to one of the readers. The slots point into the caller's
 * Json, which must outlive them and stay unchanged.
 */
#include "base/try.h"
#include "drivers/records_internal.h"

namespace ondrix::drivers::records {
namespace {

std::string type_error(std::string_view name, std::string_view expected) {
  return "invalid type for `" + std::string(name) + "`, expected " + std::string(expected);
}

}  // namespace

Shape record(std::initializer_list<veltrane::jsonread::Member> members) {
  Shape s{.kind = Shape::Kind::Record, .members = members, .repeats = Shape::Repeats::Named};
  // The array form has no names, so element i is read by the shape of the i-th listed member;
  // reordering the list changes what an array means.
  for (const auto& m : members) s.positional.push_back(m.shape);
  return s;
}

std::expected<Fields, std::string> read(const Json& value, std::string_view record,
                                        std::span<const std::string_view> members,
                                        std::size_t min_array) {
  Fields out{};
  // Checked first because both loops below index out by member position.
  if (members.size() > out.size())
    return std::unexpected("record " + std::string(record) + " has too many members to read");
  if (value.is_array()) {
    // With min_array 1 and two members, one or two values pass; zero or three fail. After one
    // value, slot 1 stays null, as if absent.
    if (value.size() < min_array || value.size() > members.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected("invalid type: expected " + std::string(record));
  for (std::size_t i = 0; i < members.size(); ++i)
    if (auto it = value.find(members[i]); it != value.end()) out[i] = &*it;
  return out;
}

std::expected<std::uint32_t, std::string> u32(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  // Absence was refused above, so an empty result here means an explicit null, reported as a wrong
  // type.
  ASSIGN_OR_RETURN(auto r, opt_u32(v, name));
  if (!r) return std::unexpected(type_error(name, "u32"));
  return *r;
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json* v,
                                                                 std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) return std::unexpected(type_error(name, "u32"));
  // A parsed -1 is an integer but not unsigned, so it stops here before the conversion; 4294967295
  // passes, 4294967296 does not.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xffffffffull)
    return std::unexpected("invalid value for `" + std::string(name) + "`, expected u32");
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::expected<std::string, std::string> text(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!v->is_string()) return std::unexpected(type_error(name, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> opt_text(const Json* v,
                                                                std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(type_error(name, "a string"));
  return v->get<std::string>();
}

std::expected<const Json*, std::string> list(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!v->is_array()) return std::unexpected(type_error(name, "a sequence"));
  return v;
}

}  // namespace ondrix::drivers::records
