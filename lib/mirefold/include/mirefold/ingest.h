// The ingestion client and its upload: POST <base>/ingest with an Arrow IPC stream on the table's
// current schema, compressed as one zstd frame, under the process-wide ingestion token. And the
// two callbacks a sink is started with, classifying every failure into a SinkIssue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "mirefold/arrow_sink.h"
#include "mirefold/issue.h"
#include "mirefold/schema_lookup.h"

namespace veltrane::mirefold {

struct IngestSettings {
  std::string base_url;
  std::uint64_t timeout_ms = 30000;
  std::uint64_t schema_ttl_ms = 600000;  // only for the schema cache
  std::int32_t zstd_level = 3;
};

class MirefoldIngest {
 public:
  // Each fails with TokenMissing while no ingestion token is set.
  static std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> create(
      IngestSettings settings);
  static std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> new_fixed_schema(
      IngestSettings settings, std::string table_key, arrow::SchemaPtr schema);
  static std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> new_with_token(
      IngestSettings settings, std::string token);
  static std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> new_fixed_schema_with_token(
      IngestSettings settings, std::string table_key, arrow::SchemaPtr schema, std::string token);

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<SchemaLookup>& schema_lookup() const { return lookup_; }
  const std::shared_ptr<http::Client>& client() const { return client_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  std::int32_t zstd_level() const { return zstd_level_; }

 private:
  MirefoldIngest() = default;
  static std::expected<std::shared_ptr<MirefoldIngest>, MirefoldIssue> build(
      std::string base_url, std::uint64_t timeout_ms, std::int32_t zstd_level,
      std::shared_ptr<SchemaLookup> lookup);
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
  std::uint64_t timeout_ms_ = 0;
  std::shared_ptr<SchemaLookup> lookup_;
  std::int32_t zstd_level_ = 3;
};

namespace ingest_http {

// Where one upload goes and how it is sent.
struct Target {
  std::string_view base_url;
  SchemaLookup& lookup;
  http::Client& client;
  std::uint64_t timeout_ms;
  std::int32_t zstd_level;
};

// Reads the stream, re-encodes it on the table's schema when the hashes differ, compresses it and
// posts it once. Any 2xx is success; the reply body is never read.
std::expected<void, MirefoldIssue> send_ipc(const Target& target, std::string_view table_key,
                                            std::string_view trace,
                                            std::span<const std::uint8_t> ipc);

// One zstd frame holding the whole input, its content size set, no checksum.
std::expected<std::vector<std::uint8_t>, MirefoldIssue> compress_zstd(
    std::span<const std::uint8_t> input, std::int32_t level);

}  // namespace ingest_http

namespace arrow_link {

ArrowDispatch arrow_dispatch(std::shared_ptr<MirefoldIngest> ingest, std::string table_key);
SchemaSource fixed_schema_source(arrow::SchemaPtr schema);
// GET /health first; a healthy endpoint is then asked for the table's schema.
SchemaSource schema_source(std::shared_ptr<MirefoldIngest> ingest, std::string table_key);

// The two classifications of a failure.
SinkIssue upload_issue(const MirefoldIssue& issue);
SinkIssue schema_issue(const MirefoldIssue& issue);

}  // namespace arrow_link

}  // namespace veltrane::mirefold
