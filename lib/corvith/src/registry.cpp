/*
 * Turns the static table definitions into specs holding schema, layout, encoded bytes and hash,
 * and answers lookups by key from them. The first lookup builds them all under a mutex and
 * publishes a pointer; later lookups read through that pointer without locking. Field order is
 * aligned before encoding, so bytes and hash describe the aligned schema. The specs do not change
 * after publishing, which is what lets readers go without the lock. Listing definitions or keys
 * does not start a build.
 */
#include "corvith/registry.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "arrow/ipc.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "blake3/blake3.h"
#include "corvith/field_alignment.h"
#include "corvith/tables.h"
#include "registry_internal.h"
#include "utf8/utf8.h"

namespace veltrane::corvith {

namespace {

// The third member must equal namespace, dot and table name, as in "logs.cloud": table_keys()
// lists this constant, while lookups compare against the key that build_specs() joins from the
// first two.
constexpr TableDef DEFS[] = {
    {"agent", "activities", AGENT_ACTIVITIES_TABLE, tables::agent::activities_schema,
     tables::agent::activities_layout},
    {"logs", "cloud", LOGS_CLOUD_TABLE, tables::logs::cloud_logs_schema,
     tables::logs::clients_layout},
    {"logs", "clients", LOGS_CLIENTS_TABLE, tables::logs::clients_schema,
     tables::logs::clients_layout},
};

std::mutex build_mutex;
// Written once under build_mutex; sink threads read it during the exit.
std::optional<std::vector<TableSpec>>& built_specs() {
  static base::NoDestructor<std::optional<std::vector<TableSpec>>> held;
  return *held;
}
// Null until a build succeeds. The release store pairs with the acquire loads, so a thread that
// sees the pointer also sees the finished vector.
std::atomic<const std::vector<TableSpec>*> published{nullptr};

}  // namespace

const std::span<const TableDef> TABLE_DEFS = DEFS;

std::string SchemaIssue::text() const {
  switch (kind) {
    case Kind::TableMissing:
      // A key of any length may be asked for; the text quotes no more of it than any refusal.
      return "schema table missing: " + utf8::excerpt(detail, utf8::QUOTED_CHARACTERS);
    case Kind::Arrow:
      return "schema arrow: " + detail;
  }
  return detail;
}

std::vector<std::tuple<std::string, std::string, std::string>> table_defs() {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& d : TABLE_DEFS)
    out.emplace_back(std::string(d.ns), std::string(d.table), std::string(d.key));
  return out;
}

std::vector<std::string> table_keys() {
  std::vector<std::string> out;
  for (const auto& d : TABLE_DEFS) out.emplace_back(d.key);
  return out;
}

std::vector<std::uint8_t> encode_schema_bytes(const arrow::Schema& schema) {
  return arrow::ipc::schema_stream(schema);
}

std::string hash_schema_bytes(std::span<const std::uint8_t> bytes) {
  return blake3::hex_digest(bytes);
}

std::string hash_schema(const arrow::Schema& schema) {
  return hash_schema_bytes(encode_schema_bytes(schema));
}

namespace detail {

std::expected<std::vector<TableSpec>, SchemaIssue> build_specs(const Encoder& encode) {
  std::vector<TableSpec> specs;
  for (const auto& def : TABLE_DEFS) {
    arrow::SchemaPtr schema = def.schema_builder();
    TableLayout layout = def.layout_builder();
    std::string key = std::string(def.ns) + "." + std::string(def.table);
    auto orders = field_orders_for(key);
    if (!orders.empty()) {
      // The rebuilt schema is given the old metadata, which passing the fields alone would drop.
      schema = arrow::schema(align_fields("", schema->fields(), orders), schema->metadata());
    }
    auto bytes = encode(*schema);
    // The first table that fails ends the build, and no partial list is returned.
    if (!bytes) return std::unexpected(SchemaIssue{SchemaIssue::Kind::Arrow, bytes.error()});
    std::string hash = hash_schema_bytes(*bytes);
    specs.push_back(TableSpec{std::move(key), std::move(schema), std::move(layout),
                              std::move(*bytes), std::move(hash)});
  }
  return specs;
}

bool specs_built() { return published.load(std::memory_order_acquire) != nullptr; }

}  // namespace detail

const std::vector<TableSpec>& table_specs() {
  if (const auto* p = published.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(build_mutex);
  std::optional<std::vector<TableSpec>>& built = built_specs();
  // Checked again under the lock, since another thread may have finished the build while this one
  // waited.
  if (!built) {
    auto specs = detail::build_specs(
        [](const arrow::Schema& s) -> std::expected<std::vector<std::uint8_t>, std::string> {
          return encode_schema_bytes(s);
        });
    // Left unbuilt, so the next lookup tries again.
    if (!specs) throw SchemaInitFailed("schema init failed: " + specs.error().text());
    built = std::move(*specs);
    published.store(&*built, std::memory_order_release);
  }
  return *built;
}

namespace {

// Compares keys exactly and returns a pointer into the published vector. A first call may have to
// build, and so may throw SchemaInitFailed instead of returning an issue.
std::expected<const TableSpec*, SchemaIssue> find(std::string_view key) {
  for (const auto& table : table_specs()) {
    if (table.key == key) return &table;
  }
  return std::unexpected(SchemaIssue{SchemaIssue::Kind::TableMissing, std::string(key)});
}

}  // namespace

std::expected<std::string, SchemaIssue> schema_hash(std::string_view table_key) {
  ASSIGN_OR_RETURN(auto table, find(table_key));
  return table->schema_hash;
}

std::expected<std::vector<std::uint8_t>, SchemaIssue> schema_bytes(std::string_view table_key) {
  ASSIGN_OR_RETURN(auto table, find(table_key));
  return table->schema_bytes;
}

std::expected<arrow::SchemaPtr, SchemaIssue> table_schema(std::string_view table_key) {
  ASSIGN_OR_RETURN(auto table, find(table_key));
  return table->schema;
}

}  // namespace veltrane::corvith
