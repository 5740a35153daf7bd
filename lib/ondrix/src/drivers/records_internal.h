// Strict reading of provider reply records: members not listed are ignored, a listed member
// given twice fails with "duplicate field `x`", a missing required one with "missing field `x`",
// counts take whole numbers 0 to 4294967295, and a record may come as an array of its member
// values in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/types.h"

// Reads into `var`, or returns the reading's error from the enclosing function.
#define TRY_READ(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var.error()))

namespace ondrix::drivers::records {

// Parses one JSON value (white space around it allowed) and marks, in each object, the names
// that occur more than once, so that a record reading a listed name can refuse it. With
// `keep` (sorted), members of any other name are checked for syntax but not built: the records
// ignore them, and a streamed chunk is mostly such members.
std::expected<Json, std::string> parse(std::string_view text,
                                       std::span<const std::string_view> keep = {});

// The values of a record's members, in the order listed; nullptr where a member is absent.
// `record` is the record's text for errors ("struct Choice with 1 element"); an array shorter
// than `min_array` values fails naming it.
using Fields = std::vector<const Json*>;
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
