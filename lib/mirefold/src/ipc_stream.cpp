/*
 * Translates between the arrow::ipc stream functions and mirefold's error type: each function
 * forwards its input and turns a failure into an Arrow issue that keeps the message.
 */
#include "mirefold/ipc_stream.h"

#include "arrow/ipc.h"

namespace veltrane::mirefold::ipc_stream {

std::expected<std::vector<std::uint8_t>, MirefoldIssue> write_stream_bytes(
    const arrow::SchemaPtr& schema, std::span<const arrow::RecordBatchPtr> batches) {
  auto bytes = arrow::ipc::write_stream(schema, batches);
  if (!bytes) return std::unexpected(MirefoldIssue::arrow(bytes.error().message));
  // The move is needed because *bytes is an lvalue: returned plainly, the whole stream buffer
  // would be copied.
  return std::move(*bytes);
}

std::expected<StreamBatches, MirefoldIssue> read_stream_bytes(std::span<const std::uint8_t> bytes) {
  auto contents = arrow::ipc::read_stream(bytes);
  if (!contents) return std::unexpected(MirefoldIssue::arrow(contents.error().message));
  return StreamBatches{std::move(contents->schema), std::move(contents->batches)};
}

std::expected<arrow::SchemaPtr, MirefoldIssue> read_stream_schema(
    std::span<const std::uint8_t> bytes) {
  auto schema = arrow::ipc::read_stream_schema(bytes);
  if (!schema) return std::unexpected(MirefoldIssue::arrow(schema.error().message));
  return std::move(*schema);
}

}  // namespace veltrane::mirefold::ipc_stream
