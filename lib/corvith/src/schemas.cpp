/*
 * Builds nullable bool, list and map fields with fixed names for the list item and the map
 * entries, whatever names the caller uses.
 */
#include "corvith/schemas.h"

namespace veltrane::corvith {

namespace {
constexpr const char* EXTENSION_NAME_KEY = "ARROW:extension:name";
constexpr const char* EXTENSION_METADATA_KEY = "ARROW:extension:metadata";
constexpr const char* BOOL8_EXTENSION = "arrow.bool8";
constexpr const char* LIST_ITEM_NAME = "l";
constexpr const char* MAP_ENTRIES_NAME = "entries";
}  // namespace

arrow::FieldPtr bool_field(std::string name) {
  // Stored as int8; only the metadata marks it as a boolean.
  return arrow::field(std::move(name), arrow::int8(), true,
                      {{EXTENSION_NAME_KEY, BOOL8_EXTENSION}, {EXTENSION_METADATA_KEY, ""}});
}

arrow::FieldPtr list_field(std::string name, arrow::FieldPtr item) {
  // Only the item's name is replaced; its type, nullability and metadata carry over.
  auto renamed = arrow::field(LIST_ITEM_NAME, item->type(), item->nullable(), item->metadata());
  return arrow::field(std::move(name), arrow::list(std::move(renamed)), true);
}

arrow::FieldPtr map_field(std::string name, arrow::FieldPtr key, arrow::FieldPtr value) {
  // The entries struct itself is never null, though the map may be.
  auto entries =
      arrow::field(MAP_ENTRIES_NAME, arrow::struct_({std::move(key), std::move(value)}), false);
  return arrow::field(std::move(name), arrow::map(std::move(entries), false), true);
}

}  // namespace veltrane::corvith
