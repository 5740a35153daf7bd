// Record batches that cover every type with arrays, for tests, cross-reader checks and the
// benchmark: nulls, empty values, nested lists, structs and maps, metadata.
#pragma once

#include <string>
#include <vector>

#include "arrow/record_batch.h"

namespace veltrane::arrow::samples {

struct Sample {
  std::string name;
  SchemaPtr schema;
  std::vector<RecordBatchPtr> batches;
};

std::vector<Sample> sample_streams();

// A JSON text of a stream's schema and values in the neutral form the cross-reader tests
// compare: types as short names, integers as decimal strings, binary as hex, maps as pairs.
std::string dump_json(const Schema& schema, const std::vector<RecordBatchPtr>& batches);

}  // namespace veltrane::arrow::samples
