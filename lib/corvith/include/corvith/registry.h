// The process-wide registry of the telemetry tables: per table key the aligned schema, its
// layout, the schema bytes (the schema alone as an Arrow IPC stream) and their BLAKE3 hash.
// Built once, on the first lookup, and read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "arrow/type.h"
#include "corvith/schemas.h"

namespace veltrane::corvith {

inline constexpr std::string_view AGENT_ACTIVITIES_TABLE = "agent.activities";
inline constexpr std::string_view LOGS_CLIENTS_TABLE = "logs.clients";
inline constexpr std::string_view LOGS_CLOUD_TABLE = "logs.cloud";

struct TableDef {
  std::string_view ns;
  std::string_view table;
  std::string_view key;  // ns + "." + table
  arrow::SchemaPtr (*schema_builder)();
  TableLayout (*layout_builder)();
};

extern const std::span<const TableDef> TABLE_DEFS;

struct TableSpec {
  std::string key;
  arrow::SchemaPtr schema;
  TableLayout layout;
  std::vector<std::uint8_t> schema_bytes;
  std::string schema_hash;
};

struct SchemaIssue {
  enum class Kind { TableMissing, Arrow };
  Kind kind;
  std::string detail;  // the key as given, or the Arrow error text
  std::string text() const;
};

// Thrown by a lookup when the registry cannot be built ("schema init failed: ..."); the next
// lookup tries again. The built-in tables always encode, so this marks a programming error.
class SchemaInitFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// These two read only TABLE_DEFS; they never build the registry.
std::vector<std::tuple<std::string, std::string, std::string>> table_defs();
std::vector<std::string> table_keys();

std::expected<std::string, SchemaIssue> schema_hash(std::string_view table_key);
std::expected<std::vector<std::uint8_t>, SchemaIssue> schema_bytes(std::string_view table_key);
std::expected<arrow::SchemaPtr, SchemaIssue> table_schema(std::string_view table_key);

// TABLE_SPECS, built on first use.
const std::vector<TableSpec>& table_specs();

// The schema bytes and schema hash of any schema, as the registry computes them; the ingestion
// library hashes the schemas it meets with these, so both sides agree.
std::vector<std::uint8_t> encode_schema_bytes(const arrow::Schema& schema);
std::string hash_schema_bytes(std::span<const std::uint8_t> bytes);
std::string hash_schema(const arrow::Schema& schema);

}  // namespace veltrane::corvith
