// A table's schema with its hash, and where uploads get it from: a fixed schema the caller
// already has, or a cache over the ingestion endpoint's GET /table/<key>.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "arrow/record_batch.h"
#include "http/http.h"
#include "mirefold/issue.h"

namespace veltrane::mirefold {

struct SchemaInfo {
  arrow::SchemaPtr schema;
  std::string hash;  // 64 lower-case hexadecimal digits
  std::uint64_t fetched_at_ms = 0;
};

class SchemaLookup {
 public:
  virtual ~SchemaLookup() = default;
  virtual std::expected<SchemaInfo, MirefoldIssue> get(std::string_view table_key) = 0;
};

class FixedSchema final : public SchemaLookup {
 public:
  FixedSchema(std::string table_key, SchemaInfo info)
      : table_key_(std::move(table_key)), info_(std::move(info)) {}
  std::expected<SchemaInfo, MirefoldIssue> get(std::string_view table_key) override;

 private:
  std::string table_key_;
  SchemaInfo info_;
};

class SchemaCache final : public SchemaLookup {
 public:
  static std::expected<std::shared_ptr<SchemaCache>, MirefoldIssue> create(
      std::string base_url, std::uint64_t ttl_ms, std::uint64_t timeout_ms);
  std::expected<SchemaInfo, MirefoldIssue> get(std::string_view table_key) override;

  // Wall-clock milliseconds since the epoch; tests replace it to age entries.
  using WallClock = std::uint64_t (*)();
  void set_wall_clock(WallClock clock) { wall_clock_ = clock; }

 private:
  SchemaCache(std::string base_url, std::uint64_t ttl_ms, std::uint64_t timeout_ms,
              std::shared_ptr<http::Client> client)
      : base_url_(std::move(base_url)),
        ttl_ms_(ttl_ms),
        timeout_ms_(timeout_ms),
        client_(std::move(client)) {}
  std::expected<SchemaInfo, MirefoldIssue> fetch(std::string_view table_key, std::uint64_t now);

  std::string base_url_;
  std::uint64_t ttl_ms_;
  std::uint64_t timeout_ms_;
  std::shared_ptr<http::Client> client_;
  WallClock wall_clock_;
  std::shared_mutex mutex_;
  std::map<std::string, SchemaInfo, std::less<>> entries_;
};

// BLAKE3 of the schema alone written as an IPC stream: the registry's schema hash.
std::expected<std::string, MirefoldIssue> schema_hash(const arrow::Schema& schema);

// The batch with exactly the target's columns in the target's order; nothing is cast.
std::expected<arrow::RecordBatchPtr, MirefoldIssue> align_batch(const arrow::RecordBatch& batch,
                                                                const arrow::SchemaPtr& target);

// A table key trimmed, checked as "schema.table" on one line, ASCII letters lower-cased.
std::expected<std::string, MirefoldIssue> table_key_text(std::string_view text);

namespace detail {
std::uint64_t wall_clock_ms();
std::string strip_trailing_slashes(std::string url);
}  // namespace detail

}  // namespace veltrane::mirefold
