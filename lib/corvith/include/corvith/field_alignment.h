// Canonical field order: reorders the children of the field lists named by FIELD_ORDERS.
// Paths: a top-level field's path is its name; a struct child adds "." and its name; a list
// item adds "[]"; a map's entries add "{entry}". The empty path is the top level.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "arrow/type.h"

namespace veltrane::corvith {

struct FieldOrder {
  std::string_view table_key;
  std::string_view path;
  std::span<const std::string_view> names;
};

extern const std::span<const FieldOrder> FIELD_ORDERS;

// The entries of FIELD_ORDERS for one table, in their order.
std::vector<FieldOrder> field_orders_for(std::string_view table_key);

arrow::FieldVector align_fields(std::string_view path, const arrow::FieldVector& fields,
                                std::span<const FieldOrder> orders);
arrow::DataTypePtr align_data_type(std::string_view path, const arrow::DataTypePtr& type,
                                   std::span<const FieldOrder> orders);

}  // namespace veltrane::corvith
