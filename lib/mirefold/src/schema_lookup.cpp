/*
 * Finds the Arrow schema a table expects and fits record batches to it. One lookup answers for a
 * single fixed table; the other asks the table endpoint and caches each reply for a set time. Both
 * return the schema with its hash, which the upload path compares with the hash of the incoming
 * stream to decide whether align_batch must run. The cache's map is shared between threads under a
 * mutex that is not held during the HTTP request.
 */
#include "mirefold/schema_lookup.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "arrow/ipc.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "blake3/blake3.h"
#include "codec/base64.h"
#include "jsonread/jsonread.h"
#include "mirefold/auth_token.h"
#include "mirefold/ipc_stream.h"

namespace veltrane::mirefold {

namespace {
// The table endpoint's reply, for the record reader: other keys are skipped whatever they hold.
// A sink thread may still read a reply while the process exits.
const jsonread::Shape& table_reply_shape() {
  static const base::NoDestructor<jsonread::Shape> held(
      jsonread::Shape{.kind = jsonread::Shape::Kind::Record,
                      .members = {{"arrow_schema_ipc_b64", nullptr}},
                      .repeats = jsonread::Shape::Repeats::Named});
  return *held;
}
}  // namespace

namespace detail {

// This clock can be set back, which SchemaCache::get allows for. A time before the epoch gives 0.
std::uint64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Callers append paths that begin with a slash, so "host//" must become "host". Text made only of
// slashes becomes empty.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace detail

// The comparison is exact, with no trimming or change of case: "Sales.orders" does not match
// "sales.orders".
std::expected<SchemaInfo, MirefoldIssue> FixedSchema::get(std::string_view table_key) {
  if (table_key == table_key_) return info_;
  return std::unexpected(MirefoldIssue::with_text(
      MirefoldIssue::Kind::Table,
      "schema table mismatch: expected " + table_key_ + ", got " + std::string(table_key)));
}

std::expected<std::shared_ptr<SchemaCache>, MirefoldIssue> SchemaCache::create(
    std::string base_url, std::uint64_t ttl_ms, std::uint64_t timeout_ms) {
  std::shared_ptr<http::Client> client;
  try {
    client = http::make_client();
  } catch (const std::exception& e) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Http, e.what()));
  }
  auto cache = std::shared_ptr<SchemaCache>(new SchemaCache(
      detail::strip_trailing_slashes(std::move(base_url)), ttl_ms, timeout_ms, std::move(client)));
  // get calls this pointer without a check, so it is set before the cache is handed out.
  cache->wall_clock_ = &detail::wall_clock_ms;
  return cache;
}

// The time is read once, before the request, and also becomes the new entry's fetch time, so a
// slow fetch shortens the entry's life and never extends it. A failed fetch returns its issue and
// leaves the old entry in place, but expired.
std::expected<SchemaInfo, MirefoldIssue> SchemaCache::get(std::string_view table_key) {
  const std::uint64_t now = wall_clock_();
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(table_key); it != entries_.end()) {
      // Keeps the unsigned subtraction from wrapping when the clock went back or another thread
      // stored a newer entry after now was read. With a ttl of 1000 and an entry from 5000, a call
      // at 6000 still hits and one at 6001 fetches.
      const std::uint64_t age = now > it->second.fetched_at_ms ? now - it->second.fetched_at_ms : 0;
      if (age <= ttl_ms_) return it->second;
    }
  }
  // No lock is held here, so other readers are not blocked by a slow request. Two threads that
  // miss the same key may both fetch, and the later insert replaces the earlier.
  ASSIGN_OR_RETURN(auto fetched, fetch(table_key, now));
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(std::string(table_key), fetched);
  return fetched;
}

std::expected<SchemaInfo, MirefoldIssue> SchemaCache::fetch(std::string_view table_key,
                                                            std::uint64_t now) {
  ASSIGN_OR_RETURN(auto token, auth_token::token_value());
  http::Request request;
  request.method = "GET";
  // The key is encoded so that a character such as "?" in it does not end the path.
  request.url = base_url_ + "/table/" + http::percent_encode(table_key);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  request.total_timeout = std::chrono::milliseconds(timeout_ms_);
  auto reply = client_->send(request);
  if (!reply) {
    return std::unexpected(
        MirefoldIssue::with_text(MirefoldIssue::Kind::Http, reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(MirefoldIssue::http_status(reply->status));
  }
  auto body = jsonread::read(reply->body, table_reply_shape());
  // Broken JSON and valid JSON of another type, such as an array, give the same issue.
  if (!body || !body->is_object()) {
    return std::unexpected(
        MirefoldIssue::with_text(MirefoldIssue::Kind::Json, "reply is not a JSON object"));
  }
  auto field = body->find("arrow_schema_ipc_b64");
  if (field == body->end()) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Json,
                                                    "missing field `arrow_schema_ipc_b64`"));
  }
  if (!field->is_string()) {
    return std::unexpected(MirefoldIssue::with_text(
        MirefoldIssue::Kind::Json, "field `arrow_schema_ipc_b64` is not a string"));
  }
  auto decoded = codec::base64_decode(field->get_ref<const std::string&>());
  if (!decoded) {
    return std::unexpected(
        MirefoldIssue::with_text(MirefoldIssue::Kind::Schema, "invalid standard base64 text"));
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(decoded->data()),
                                            decoded->size());
  ASSIGN_OR_RETURN(auto schema, ipc_stream::read_stream_schema(bytes));
  // Uses the same function that send_ipc applies to uploads; otherwise the two hashes could not be
  // compared.
  ASSIGN_OR_RETURN(auto hash, schema_hash(*schema));
  return SchemaInfo{std::move(schema), std::move(hash), now};
}

// Hashes the schema's serialized stream, so column order and nullability count as well as names
// and types. Schemas that differ only in such details hash apart, and align_batch then decides
// whether the data fits.
std::expected<std::string, MirefoldIssue> schema_hash(const arrow::Schema& schema) {
  try {
    return blake3::hex_digest(arrow::ipc::schema_stream(schema));
  } catch (const std::exception& e) {
    return std::unexpected(MirefoldIssue::arrow(e.what()));
  }
}

// Builds a batch with the target's columns in the target's order, matched by name. Existing
// columns are shared by pointer, not copied, and types must be equal, as nothing is cast.
std::expected<arrow::RecordBatchPtr, MirefoldIssue> align_batch(const arrow::RecordBatch& batch,
                                                                const arrow::SchemaPtr& target) {
  auto schema_issue = [](std::string text) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Schema, std::move(text)));
  };
  const arrow::Schema& source = *batch.schema();
  // An extra column is refused, since the loop below walks only the target's fields and would drop
  // it silently.
  for (const auto& f : source.fields()) {
    if (target->field_index(f->name()) < 0) return schema_issue("unexpected column: " + f->name());
  }
  std::vector<arrow::ArrayDataPtr> columns;
  columns.reserve(target->num_fields());
  for (const auto& f : target->fields()) {
    const int i = source.field_index(f->name());
    if (i >= 0) {
      const auto& column = batch.column(static_cast<std::size_t>(i));
      if (!column->type->equals(*f->type())) return schema_issue("type mismatch for " + f->name());
      // The actual nulls decide, not the source field's flag: a nullable column fits a required
      // one as long as this batch has no nulls in it.
      if (!f->nullable() && column->null_count != 0) {
        return schema_issue("nulls not allowed for " + f->name());
      }
      columns.push_back(column);
      continue;
    }
    if (!f->nullable()) return schema_issue("missing required column: " + f->name());
    // One null per row, so that the added column is as long as the others.
    auto nulls = arrow::make_null_array(f->type(), batch.num_rows());
    if (!nulls) return std::unexpected(MirefoldIssue::arrow(nulls.error().message));
    columns.push_back(std::move(*nulls));
  }
  auto aligned = arrow::RecordBatch::make(target, batch.num_rows(), std::move(columns));
  if (!aligned) return std::unexpected(MirefoldIssue::arrow(aligned.error().message));
  return std::move(*aligned);
}

// Trims, checks and lower-cases a key: " Sales.Orders " gives "sales.orders", while ".b", "a." and
// "a.b.c" are refused.
std::expected<std::string, MirefoldIssue> table_key_text(std::string_view text) {
  auto table_issue = [](const char* t) {
    return std::unexpected(MirefoldIssue::with_text(MirefoldIssue::Kind::Table, t));
  };
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(space);
  if (b == std::string_view::npos) return table_issue("table key missing");
  // The search from the end must find something, since b already did. For "  a.b " it gives 4 and
  // b is 2, so the length is 3.
  text = text.substr(b, text.find_last_not_of(space) - b + 1);
  // Line breaks at the ends are already trimmed, so this catches only those inside the key.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return table_issue("table key must be single line");
  }
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size() ||
      text.find('.', dot + 1) != std::string_view::npos) {
    return table_issue("table key must be schema.table");
  }
  std::string out(text);
  // Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters stay
  // intact.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace veltrane::mirefold
