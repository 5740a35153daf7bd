// A record batch: a schema and one array per top-level field, all of the same length.
#pragma once

#include <memory>
#include <vector>

#include "arrow/array.h"

namespace veltrane::arrow {

class RecordBatch;
using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  // Checks that every column has its field's type and the batch's row count, and that no
  // non-nullable column holds a null.
  static Result<RecordBatchPtr> make(SchemaPtr schema, std::vector<ArrayDataPtr> columns);
  // Same, with an explicit row count (a batch without columns still has one).
  static Result<RecordBatchPtr> make(SchemaPtr schema, std::int64_t num_rows,
                                     std::vector<ArrayDataPtr> columns);

  const SchemaPtr& schema() const { return schema_; }
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const ArrayDataPtr& column(std::size_t i) const { return columns_[i]; }
  const std::vector<ArrayDataPtr>& columns() const { return columns_; }
  // The column of the first field with this name, or nullptr.
  ArrayDataPtr column_by_name(std::string_view name) const;

  RecordBatch(SchemaPtr schema, std::int64_t num_rows, std::vector<ArrayDataPtr> columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}

 private:
  SchemaPtr schema_;
  std::int64_t num_rows_;
  std::vector<ArrayDataPtr> columns_;
};

// Deep equality of values (types, validity and the values of valid entries).
bool arrays_equal(const ArrayData& a, const ArrayData& b);
bool batches_equal(const RecordBatch& a, const RecordBatch& b);

}  // namespace veltrane::arrow
