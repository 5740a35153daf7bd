/*
 * Builds record batches after checking the columns against the schema, and compares batches by
 * value. A comparison descends from batch to array to single entries, where two helpers call each
 * other to follow nested lists.
 */
#include "arrow/record_batch.h"

#include <string>

namespace veltrane::arrow {

Result<RecordBatchPtr> RecordBatch::make(SchemaPtr schema, std::vector<ArrayDataPtr> columns) {
  // Read before the columns are moved away. A null first column counts as 0 rows here and is
  // refused by the checks in the overload below; a batch without columns gets 0 rows, so pass a
  // count explicitly to keep one.
  std::int64_t rows = columns.empty() || !columns[0] ? 0 : columns[0]->length;
  return make(std::move(schema), rows, std::move(columns));
}

Result<RecordBatchPtr> RecordBatch::make(SchemaPtr schema, std::int64_t num_rows,
                                         std::vector<ArrayDataPtr> columns) {
  if (!schema) return fail("record batch without schema");
  if (columns.size() != schema->num_fields()) {
    return fail("record batch has " + std::to_string(columns.size()) + " columns, schema has " +
                std::to_string(schema->num_fields()) + " fields");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& f = *schema->field(i);
    const auto& c = columns[i];
    // The null tests come first because the later checks dereference the column.
    if (!c || !c->type || !c->type->equals(*f.type())) {
      return fail("column " + f.name() + " has type " +
                  (c && c->type ? c->type->to_string() : "none") + ", schema field has " +
                  f.type()->to_string());
    }
    if (c->length != num_rows) {
      return fail("column " + f.name() + " has " + std::to_string(c->length) + " rows, batch has " +
                  std::to_string(num_rows));
    }
    // Covers the top-level columns only; nulls inside nested children aren't examined.
    if (!f.nullable() && c->null_count != 0) {
      return fail("non-nullable column " + f.name() + " has " + std::to_string(c->null_count) +
                  " nulls");
    }
  }
  return std::make_shared<const RecordBatch>(std::move(schema), num_rows, std::move(columns));
}

// Returns null for an unknown name, and the first match if a name occurs twice.
ArrayDataPtr RecordBatch::column_by_name(std::string_view name) const {
  int i = schema_->field_index(name);
  return i < 0 ? nullptr : columns_[i];
}

namespace {

bool entry_equal(const ArrayData& a, std::int64_t i, const ArrayData& b, std::int64_t j);

bool range_equal(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                 std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) {
    if (!entry_equal(a, ai + k, b, bi + k)) return false;
  }
  return true;
}

// Expects equal types on both sides, since a's type decides how b is read. Two nulls are equal
// whatever bytes lie beneath them.
bool entry_equal(const ArrayData& a, std::int64_t i, const ArrayData& b, std::int64_t j) {
  if (a.is_valid(i) != b.is_valid(j)) return false;
  if (a.is_null(i)) return true;
  switch (a.type->id()) {
    case TypeId::Boolean:
      return a.bool_value(i) == b.bool_value(j);
    case TypeId::Utf8:
    case TypeId::Binary:
      return a.string_value(i) == b.string_value(j);
    case TypeId::List:
    case TypeId::Map: {
      // Compares lengths, not raw offsets: an entry spanning 0 to 2 can equal one spanning 5 to 7.
      auto n = a.offset(i + 1) - a.offset(i);
      return n == b.offset(j + 1) - b.offset(j) &&
             range_equal(*a.children[0], a.offset(i), *b.children[0], b.offset(j), n);
    }
    case TypeId::Struct:
      for (std::size_t c = 0; c < a.children.size(); ++c) {
        // Struct children share the row numbers of their parent.
        if (!entry_equal(*a.children[c], i, *b.children[c], j)) return false;
      }
      return true;
    default: {
      int w = a.type->byte_width();
      // Bitwise, so floating-point 0.0 and -0.0 differ while NaNs with the same bits are equal.
      return std::memcmp(a.buffers[1]->data() + i * w, b.buffers[1]->data() + j * w, w) == 0;
    }
  }
}

}  // namespace

bool arrays_equal(const ArrayData& a, const ArrayData& b) {
  // The type check must stay first, as the entry comparison depends on it.
  return a.type->equals(*b.type) && a.length == b.length && a.null_count == b.null_count &&
         range_equal(a, 0, b, 0, a.length);
}

bool batches_equal(const RecordBatch& a, const RecordBatch& b) {
  if (!a.schema()->equals(*b.schema()) || a.num_rows() != b.num_rows()) return false;
  for (std::size_t i = 0; i < a.num_columns(); ++i) {
    if (!arrays_equal(*a.column(i), *b.column(i))) return false;
  }
  return true;
}

}  // namespace veltrane::arrow
