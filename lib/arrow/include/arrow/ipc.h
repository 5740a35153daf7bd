// The Arrow IPC streaming format: a schema message, record-batch messages, and the end-of-stream
// marker. Every message is the continuation marker FF FF FF FF, the little-endian int32 length of
// the flatbuffer metadata (padded so that marker, length and metadata end on a multiple of 64),
// then the body, whose buffers are each padded to 64 bytes. Metadata version V5, little-endian,
// no body compression. The encoding of a schema is deterministic: the same schema always gives
// the same bytes, in every process and build.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "arrow/record_batch.h"

namespace veltrane::arrow::ipc {

inline constexpr int ALIGNMENT = 64;

// Where a stream writer puts its bytes.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  virtual Status flush() { return {}; }
};

class BufferOutput final : public OutputSink {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  // Empties the buffer and keeps its memory, for a writer that fills it again.
  void clear() { bytes_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file opened for writing (created with mode 0600, truncated), with a write buffer.
class FileOutput final : public OutputSink {
 public:
  static Result<std::unique_ptr<FileOutput>> create(const std::string& path,
                                                    std::size_t buffer_size = 8192);
  ~FileOutput() override;
  Status write(std::span<const std::uint8_t> bytes) override;
  Status flush() override;  // buffer to the file (not fsync)
  Status close();           // flush and close; later writes fail

 private:
  FileOutput(int fd, std::string path, std::size_t buffer_size);
  Status write_all(const std::uint8_t* p, std::size_t n);
  int fd_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_;
};

// Writes a stream incrementally: open() writes the schema message, write() one record batch
// message per call, finish() the end-of-stream marker. The sink must outlive the writer.
class StreamWriter {
 public:
  static Result<std::unique_ptr<StreamWriter>> open(OutputSink& sink, SchemaPtr schema);
  Status write(const RecordBatch& batch);
  Status finish();
  bool finished() const { return finished_; }
  const SchemaPtr& schema() const { return schema_; }
  std::int64_t bytes_written() const { return bytes_written_; }

 private:
  StreamWriter(OutputSink& sink, SchemaPtr schema) : sink_(sink), schema_(std::move(schema)) {}
  Status emit(std::span<const std::uint8_t> bytes);
  OutputSink& sink_;
  SchemaPtr schema_;
  bool finished_ = false;
  std::int64_t bytes_written_ = 0;
};

// A whole stream in memory.
Result<std::vector<std::uint8_t>> write_stream(const SchemaPtr& schema,
                                               std::span<const RecordBatchPtr> batches);
// The stream of a schema alone (schema message and end-of-stream marker).
std::vector<std::uint8_t> schema_stream(const Schema& schema);

struct StreamContents {
  SchemaPtr schema;
  std::vector<RecordBatchPtr> batches;
};

struct ReadOptions {
  // A stream that stops after a complete message without the end-of-stream marker is refused
  // unless this is false (files still being written).
  bool require_end_marker = true;
};

// Strict readers: every flatbuffer is verified, every buffer bounds-checked, offsets and UTF-8
// validated; anything malformed or unsupported (dictionaries, compressed bodies, legacy framing,
// big-endian data) is an error, never undefined behaviour. The span overloads copy the bytes
// once; the buffer overload shares them when they are 8-byte aligned.
Result<StreamContents> read_stream(std::span<const std::uint8_t> bytes, ReadOptions options = {});
Result<StreamContents> read_stream(BufferPtr bytes, ReadOptions options = {});
// Reads the schema message only; what follows it is not looked at.
Result<SchemaPtr> read_stream_schema(std::span<const std::uint8_t> bytes);

}  // namespace veltrane::arrow::ipc
