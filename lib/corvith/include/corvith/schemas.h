// Field builders shared by the telemetry table definitions, and the table layout record.
#pragma once

#include <string>
#include <vector>

#include "arrow/type.h"

namespace veltrane::corvith {

namespace arrow = veltrane::arrow;

// An Int8 field marked as Arrow's canonical 8-bit boolean extension type; always nullable.
arrow::FieldPtr bool_field(std::string name);
// A nullable List field whose item is `item` renamed to "l" (type, nullability, metadata kept).
arrow::FieldPtr list_field(std::string name, arrow::FieldPtr item);
// A nullable Map field over a non-nullable "entries" struct of `key` and `value`, keys unsorted.
arrow::FieldPtr map_field(std::string name, arrow::FieldPtr key, arrow::FieldPtr value);

// Layout entries: a kind (1, 2 or 3 occur) and a column. The registry carries layouts with
// their tables; nothing in the system interprets them.
struct LayoutEntry {
  int kind;
  std::string column;
  bool operator==(const LayoutEntry&) const = default;
};

struct TableLayout {
  std::vector<LayoutEntry> first;
  std::vector<LayoutEntry> second;
  bool operator==(const TableLayout&) const = default;
};

}  // namespace veltrane::corvith
