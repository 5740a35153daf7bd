// Loosely typed rows into one Arrow record batch on a given schema. Row keys are matched to the
// schema's top-level column names (nested objects are searched under keys that name no column),
// values converted leniently to the column's type: a value that does not fit becomes a null.
// A row that could not be encoded (a null in a non-nullable column, or a column of a type the
// builder does not fill) is refused by push, so it never costs the other rows of its batch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow/builder.h"
#include "arrow/record_batch.h"
#include "quennet/ingest.h"

namespace veltrane::mirefold {

class EntryBatch {
 public:
  explicit EntryBatch(arrow::SchemaPtr schema);
  EntryBatch(EntryBatch&&) = default;
  EntryBatch& operator=(EntryBatch&&) = default;

  // Appends exactly one entry to every column, or nothing at all when the row cannot be encoded
  // (a non-nullable column without a value that converts, or a column of a type the builder does
  // not fill); the error names that column.
  std::expected<void, std::string> push(quennet::ingest::RowEntry row);
  // The record batch of the rows pushed so far; the builders are empty afterwards either way.
  arrow::Result<arrow::RecordBatchPtr> finish();
  std::size_t rows() const { return rows_; }
  const arrow::SchemaPtr& schema() const { return schema_; }

  struct FieldSink {
    arrow::DataTypePtr type;
    std::unique_ptr<arrow::ArrayBuilder> builder;  // null for a type the builder cannot make
    std::size_t count = 0;
    bool supported = false;
    bool nullable = true;
  };

 private:
  arrow::SchemaPtr schema_;
  std::vector<FieldSink> fields_;
  // Column name and position, in byte order of the names; a repeated name keeps the later one.
  std::vector<std::pair<std::string, std::size_t>> names_;
  std::size_t rows_ = 0;
  std::vector<std::optional<quennet::ingest::FlatRow::Field>> slots_;  // reused by every push
  // Per field position of a flat row: the keys last seen there and their columns (or none).
  std::vector<std::array<std::pair<std::string, std::size_t>, 2>> key_cache_;
};

// A complete IPC stream (schema, the one batch, end-of-stream), or nothing on any writer error.
std::optional<std::vector<std::uint8_t>> write_ipc(const arrow::SchemaPtr& schema,
                                                   const arrow::RecordBatch& batch);

namespace detail {
// The integer reading of a JSON value that Int8, Int64 and Timestamp columns use.
std::optional<std::int64_t> int_from_value(const nlohmann::json& value);
}  // namespace detail

}  // namespace veltrane::mirefold
