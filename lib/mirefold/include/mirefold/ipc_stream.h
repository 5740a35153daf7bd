// The stream form of everything the ingestion library sends, stores or fetches: the Arrow IPC
// streaming format with the Arrow layer's write options (V5 metadata, 64-byte alignment, no
// body compression), schema message first and the end-of-stream marker last.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arrow/record_batch.h"
#include "mirefold/issue.h"

namespace veltrane::mirefold::ipc_stream {

struct StreamBatches {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatchPtr> batches;
};

std::expected<std::vector<std::uint8_t>, MirefoldIssue> write_stream_bytes(
    const arrow::SchemaPtr& schema, std::span<const arrow::RecordBatchPtr> batches);
// The schema and all batches in stream order; nothing is returned when any part fails.
std::expected<StreamBatches, MirefoldIssue> read_stream_bytes(std::span<const std::uint8_t> bytes);
// The schema only; what follows the schema message is not read.
std::expected<arrow::SchemaPtr, MirefoldIssue> read_stream_schema(
    std::span<const std::uint8_t> bytes);

}  // namespace veltrane::mirefold::ipc_stream
