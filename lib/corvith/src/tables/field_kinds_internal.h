// Short builders for the column kinds of the telemetry tables.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>

#include "arrow/type.h"
#include "corvith/schemas.h"

namespace veltrane::corvith::tables::detail {

// The scalar builders default to nullable, so a required column has to pass false explicitly.
inline arrow::FieldPtr utf8(std::string name, bool nullable = true) {
  return arrow::field(std::move(name), arrow::utf8(), nullable);
}
inline arrow::FieldPtr int64(std::string name, bool nullable = true) {
  return arrow::field(std::move(name), arrow::int64(), nullable);
}
inline arrow::FieldPtr float64(std::string name, bool nullable = true) {
  return arrow::field(std::move(name), arrow::float64(), nullable);
}
inline arrow::FieldPtr timestamp(std::string name, bool nullable = true) {
  // A fixed unit of microseconds and no time zone; time_unit_of() serves columns whose unit
  // follows a C++ duration type.
  return arrow::field(std::move(name), arrow::timestamp(arrow::TimeUnit::Micro), nullable);
}
// The Arrow unit of time stamps that count `Duration` since the epoch.
template <typename Duration>
constexpr arrow::TimeUnit time_unit_of() {
  if constexpr (std::is_same_v<Duration, std::chrono::seconds>) {
    return arrow::TimeUnit::Second;
  } else if constexpr (std::is_same_v<Duration, std::chrono::milliseconds>) {
    return arrow::TimeUnit::Milli;
  } else if constexpr (std::is_same_v<Duration, std::chrono::microseconds>) {
    return arrow::TimeUnit::Micro;
  } else {
    // The condition depends on Duration, so it is checked only when this branch is instantiated;
    // std::chrono::minutes, for instance, would stop the compile.
    static_assert(std::is_same_v<Duration, std::chrono::nanoseconds>, "a unit Arrow has");
    return arrow::TimeUnit::Nano;
  }
}
inline arrow::FieldPtr structure(std::string name, arrow::FieldVector children) {
  return arrow::field(std::move(name), arrow::struct_(std::move(children)), true);
}
inline arrow::FieldPtr list_of(std::string name, arrow::DataTypePtr item_type) {
  // list_field() sets the item name itself, so the "l" here has no effect on the result; the
  // nullable flag does carry over.
  return list_field(std::move(name), arrow::field("l", std::move(item_type), true));
}
inline arrow::FieldPtr list_of_utf8(std::string name) {
  return list_of(std::move(name), arrow::utf8());
}
inline arrow::FieldPtr list_of_struct(std::string name, arrow::FieldVector children) {
  return list_of(std::move(name), arrow::struct_(std::move(children)));
}
inline arrow::FieldPtr map_of(std::string name, arrow::DataTypePtr value_type) {
  // Keys may not be null, values may. Only a type is accepted for the value, so field metadata
  // cannot be passed through here.
  return map_field(std::move(name), arrow::field("key", arrow::utf8(), false),
                   arrow::field("value", std::move(value_type), true));
}
// Gives plain int8: the bool8 mark lives in the field's metadata, which a type does not carry.
inline arrow::DataTypePtr bool8_type() { return bool_field("")->type(); }

// A Map: Utf8 to bool8 keeps the bool8 metadata on its value field.
inline arrow::FieldPtr map_of_bool8(std::string name) {
  auto value = bool_field("value");
  return map_field(std::move(name), arrow::field("key", arrow::utf8(), false), value);
}

}  // namespace veltrane::corvith::tables::detail
