// Decoding of provider reply records once lib/jsonread has read them by their shapes: members
// not listed were skipped there, and a listed member given twice refused ("duplicate field
// `x`"). Here a missing required member fails with "missing field `x`", counts take whole numbers
// 0 to 4294967295, and a record may come as an array of its member values in order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jsonread/jsonread.h"
#include "ondrix/types.h"

namespace ondrix::drivers::records {

using veltrane::jsonread::Shape;

// A provider record's shape: its members by name (or by position in the array form), each read
// by its own shape; a listed member given twice fails, unlisted ones are skipped.
Shape record(std::initializer_list<veltrane::jsonread::Member> members);
inline const Shape* const VALUE = &veltrane::jsonread::strict_shape();  // a scalar member

// The values of a record's members, in the order listed; nullptr where a member is absent.
// `record` is the record's text for errors ("struct Choice with 1 element"); an array shorter
// than `min_array` values fails naming it.
inline constexpr std::size_t MAX_MEMBERS = 6;
using Fields = std::array<const Json*, MAX_MEMBERS>;
std::expected<Fields, std::string> read(const Json& value, std::string_view record,
                                        std::span<const std::string_view> members,
                                        std::size_t min_array);

// Member readers. Absent and null are "no value" for the optional forms.
std::expected<std::uint32_t, std::string> u32(const Json* v, std::string_view name);
std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json* v,
                                                                 std::string_view name);
std::expected<std::string, std::string> text(const Json* v, std::string_view name);
std::expected<std::optional<std::string>, std::string> opt_text(const Json* v,
                                                                std::string_view name);
// A required list (null refused); each element is read by the caller.
std::expected<const Json*, std::string> list(const Json* v, std::string_view name);

}  // namespace ondrix::drivers::records
