// Rows into record batches: key matching, lenient conversions and the failures at finish.
#include "mirefold/entry_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "arrow/ipc.h"
#include "corvith/registry.h"
#include "quennet/ingest.h"

using namespace veltrane;
using mirefold::EntryBatch;
using nlohmann::json;
using quennet::ingest::RowEntry;

namespace {

RowEntry row_of(json columns, std::vector<json> maps = {}) {
  RowEntry r;
  r.columns = columns.get<json::object_t>();
  for (auto& m : maps) r.maps.push_back(m.get<json::object_t>());
  return r;
}

// The rendered value of a column's only row: a JSON scalar, or null.
json one_value(const arrow::DataTypePtr& type, json value) {
  auto schema = arrow::schema({arrow::field("c", type)});
  EntryBatch batch(schema);
  batch.push(row_of(json{{"c", value}}));
  auto rb = batch.finish().value();
  const auto& col = *rb->column(0);
  if (col.null_count == 1) return nullptr;
  switch (type->id()) {
    case arrow::TypeId::Boolean:
      return col.bool_value(0);
    case arrow::TypeId::Int8:
      return col.value<std::int8_t>(0);
    case arrow::TypeId::Int64:
    case arrow::TypeId::Timestamp:
      return col.value<std::int64_t>(0);
    case arrow::TypeId::Float64:
      return col.value<double>(0);
    case arrow::TypeId::Utf8:
      return std::string(col.string_value(0));
    default:
      return "list of " + std::to_string(col.offset(1) - col.offset(0));
  }
}

TEST(EntryBatch, ConversionTable) {
  struct Case {
    arrow::DataTypePtr type;
    json in;
    json out;
  };
  const std::vector<Case> cases = {
      {arrow::int8(), true, 1},
      {arrow::int8(), "7", 7},
      {arrow::int8(), 300, nullptr},
      {arrow::int8(), "2.5", 3},
      {arrow::int8(), "-2.5", -3},
      {arrow::int64(), "1e3", 1000},
      {arrow::int64(), "abc", nullptr},
      {arrow::int64(), " 42 ", 42},
      {arrow::int64(), "+5", 5},
      {arrow::int64(), 18446744073709551615ull, 9223372036854775807ll},
      {arrow::int64(), 1e300, 9223372036854775807ll},
      {arrow::int64(), "", nullptr},
      {arrow::timestamp(arrow::TimeUnit::Micro), 1700000000000000ll, 1700000000000000ll},
      {arrow::timestamp(arrow::TimeUnit::Micro), "2024-01-01", nullptr},
      {arrow::boolean(), "Yes", true},
      {arrow::boolean(), "off", nullptr},
      {arrow::boolean(), 0.0, false},
      {arrow::boolean(), 2, true},
      {arrow::float64(), " 1.5 ", 1.5},
      {arrow::float64(), true, 1.0},
      {arrow::float64(), "x", nullptr},
      {arrow::utf8(), 1.5, "1.5"},
      {arrow::utf8(), json::array({1, 2}), "[1,2]"},
      {arrow::utf8(), false, "false"},
      {arrow::utf8(), nullptr, nullptr},
      {arrow::utf8(), std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_value(c.type, c.in), c.out) << c.type->to_string() << " <- " << c.in.dump();
  }
}

TEST(EntryBatch, ColumnsWinOverExtrasAndNestedObjectsAreSearched) {
  auto schema =
      arrow::schema({arrow::field("msg", arrow::utf8()), arrow::field("user", arrow::utf8()),
                     arrow::field("status", arrow::int64())});
  EntryBatch batch(schema);
  batch.push(
      row_of({{"msg", "a"}}, {{{"msg", "b"}, {"user", "u"}, {"request", {{"status", 200}}}}}));
  auto rb = batch.finish().value();
  auto text = [&](int col) { return std::string(rb->column(col)->string_value(0)); };
  EXPECT_EQ(text(0), "a");
  EXPECT_EQ(text(1), "u");
  EXPECT_EQ(rb->column(2)->value<std::int64_t>(0), 200);

  // A column named like the enclosing key takes the whole object as text; the inner key is not
  // searched any more.
  auto with_request = arrow::schema(
      {arrow::field("request", arrow::utf8()), arrow::field("status", arrow::int64())});
  EntryBatch b2(with_request);
  b2.push(row_of(json::object(), {{{"request", {{"status", 200}}}}}));
  auto rb2 = b2.finish().value();
  EXPECT_EQ(rb2->column(1)->null_count, 1);
  EXPECT_EQ(rb2->column(0)->null_count, 0);
}

TEST(EntryBatch, NestedTypes) {
  auto list_utf8 = arrow::list(arrow::field("l", arrow::utf8()));
  auto list_int = arrow::list(arrow::field("l", arrow::int64()));
  EXPECT_EQ(one_value(list_utf8, "x"), "list of 1");
  EXPECT_EQ(one_value(list_int, 5), nullptr);
  EXPECT_EQ(one_value(list_int, json::array({1, "2", "z"})), "list of 3");  // z is a null item

  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())});
  auto entries = arrow::field("entries",
                              arrow::struct_({arrow::field("key", arrow::utf8(), false),
                                              arrow::field("value", arrow::utf8())}),
                              false);
  auto schema = arrow::schema({arrow::field("s", st), arrow::field("m", arrow::map(entries))});
  EntryBatch batch(schema);
  batch.push(row_of({{"s", {{"a", "3"}}}, {"m", {{"k1", "v"}, {"k2", 2}}}}));
  batch.push(row_of({{"s", "not an object"}, {"m", 1}}));
  auto rb = batch.finish().value();
  EXPECT_EQ(rb->num_rows(), 2);
  EXPECT_EQ(rb->column(0)->null_count, 1);
  EXPECT_EQ(rb->column(1)->null_count, 1);
  // The stream is readable again, so nested offsets and children are consistent.
  auto bytes = mirefold::write_ipc(schema, *rb).value();
  auto back = arrow::ipc::read_stream(bytes).value();
  EXPECT_TRUE(arrow::batches_equal(*back.batches[0], *rb));
}

TEST(EntryBatch, FinishFailuresAndReuse) {
  auto schema = arrow::schema({arrow::field("msg", arrow::utf8(), false)});
  EntryBatch batch(schema);
  for (int i = 0; i < 3; ++i) batch.push(row_of({{"msg", "m"}}));
  auto rb = batch.finish();
  ASSERT_TRUE(rb);
  EXPECT_EQ((*rb)->num_rows(), 3);
  EXPECT_EQ(batch.rows(), 0u);
  // A row that would leave a null in a non-nullable column is refused whole, naming the column,
  // and the rows pushed around it still finish.
  EXPECT_TRUE(batch.push(row_of({{"msg", "before"}})));
  EXPECT_EQ(batch.push(row_of({{"other", 1}})), std::unexpected(std::string("msg")));
  EXPECT_EQ(batch.rows(), 1u);
  auto after = batch.finish();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ((*after)->num_rows(), 1);

  // A column of a type the builder does not fill can take no row at all.
  EntryBatch seconds(arrow::schema({arrow::field("t", arrow::timestamp(arrow::TimeUnit::Second))}));
  EXPECT_EQ(seconds.push(row_of({{"t", 1}})), std::unexpected(std::string("t")));
  EXPECT_EQ(seconds.rows(), 0u);
}

TEST(EntryBatch, LogRowsFitTheClientsTable) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  EntryBatch batch(schema);
  batch.push(quennet::ingest::make_log_row(
      1, "DSK", "desktop/src/main.cpp", 10, "own message", "timing",
      json{{"msg", "x"}, {"status", 200}, {"latency_ms", "1.5"}, {"machine_id", "m1"}}
          .get<json::object_t>()));
  auto rb = batch.finish().value();
  EXPECT_EQ(rb->num_rows(), 1);
  EXPECT_EQ(rb->column_by_name("msg")->string_value(0), "own message");
  EXPECT_EQ(rb->column_by_name("kind")->string_value(0), "timing");
  EXPECT_EQ(rb->column_by_name("status")->value<std::int64_t>(0), 200);
  EXPECT_EQ(rb->column_by_name("latency_ms")->value<double>(0), 1.5);
  EXPECT_EQ(rb->column_by_name("user_id")->null_count, 1);
}

// The log tables name their record columns after the keys a log row carries them under, and
// count recorded_at in the unit the row counts its time in: a row without extras fills every
// non-nullable column of either table, each of its own keys but the time of day has its column
// in logs.clients, and its time arrives as the time the row was made.
TEST(EntryBatch, LogRowsOwnKeysAreTheLogTablesRecordColumns) {
  using namespace std::chrono;
  for (std::string_view table : {corvith::LOGS_CLIENTS_TABLE, corvith::LOGS_CLOUD_TABLE}) {
    SCOPED_TRACE(table);
    auto schema = corvith::table_schema(table).value();
    std::set<std::string> columns;
    for (std::size_t i = 0; i < schema->num_fields(); ++i) columns.insert(schema->field(i)->name());
    EntryBatch batch(schema);
    const auto before = system_clock::now();
    RowEntry row = quennet::ingest::make_log_row(2, "DSK", "a.cpp", 7, "message", "default", {});
    const auto after = system_clock::now();
    const json::object_t own = row.flat.columns_json();
    for (std::size_t i = 0; i < schema->num_fields(); ++i) {
      const auto& field = schema->field(i);
      if (!field->nullable()) {
        EXPECT_TRUE(own.contains(field->name())) << field->name();
      }
    }
    if (table == corvith::LOGS_CLIENTS_TABLE) {
      for (const auto& [key, value] : own)
        if (key != "ts") {
          EXPECT_TRUE(columns.contains(key)) << key;
        }
    }
    ASSERT_TRUE(batch.push(std::move(row)));
    auto rb = batch.finish().value();
    const auto& recorded =
        *schema->field(static_cast<std::size_t>(schema->field_index("recorded_at")))->type();
    const auto in_unit = [&](system_clock::time_point t) -> std::int64_t {
      const auto d = t.time_since_epoch();
      switch (recorded.unit()) {
        case arrow::TimeUnit::Second:
          return duration_cast<seconds>(d).count();
        case arrow::TimeUnit::Milli:
          return duration_cast<milliseconds>(d).count();
        case arrow::TimeUnit::Micro:
          return duration_cast<microseconds>(d).count();
        case arrow::TimeUnit::Nano:
          return duration_cast<nanoseconds>(d).count();
      }
      return 0;
    };
    const std::int64_t at = rb->column_by_name("recorded_at")->value<std::int64_t>(0);
    EXPECT_LE(in_unit(before), at);
    EXPECT_GE(in_unit(after), at);
  }
}

// A log row's flat fields must give the bytes its JSON form gives: every value of the conversion
// tables, in every column type, both ways, into one batch each, compared as IPC streams. Also
// the refusal of a row and the search of nested objects, which follow the key order.
std::vector<std::uint8_t> ipc_of(const arrow::SchemaPtr& schema, std::vector<RowEntry> rows,
                                 std::vector<std::string>& refused) {
  EntryBatch batch(schema);
  for (auto& r : rows) {
    auto pushed = batch.push(std::move(r));
    refused.push_back(pushed ? "" : pushed.error());
  }
  return mirefold::write_ipc(schema, *batch.finish().value()).value();
}

RowEntry flat_of(const json& object) {
  RowEntry r;
  for (const auto& [key, value] : object.items()) r.flat.add(key, value);
  return r;
}

TEST(EntryBatch, FlatRowsGiveTheBytesOfTheirJsonForm) {
  auto entries = arrow::field("entries",
                              arrow::struct_({arrow::field("key", arrow::utf8(), false),
                                              arrow::field("value", arrow::utf8())}),
                              false);
  auto schema = arrow::schema({
      arrow::field("b", arrow::boolean()),
      arrow::field("i8", arrow::int8()),
      arrow::field("i64", arrow::int64()),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Milli)),
      arrow::field("f", arrow::float64()),
      arrow::field("u", arrow::utf8()),
      arrow::field("lu", arrow::list(arrow::field("l", arrow::utf8()))),
      arrow::field("li", arrow::list(arrow::field("l", arrow::int64()))),
      arrow::field("s", arrow::struct_({arrow::field("a", arrow::int64())})),
      arrow::field("m", arrow::map(entries)),
      arrow::field("req", arrow::float64(), false),
  });
  const std::vector<json> values = {nullptr,
                                    true,
                                    false,
                                    0,
                                    7,
                                    -2,
                                    300,
                                    18446744073709551615ull,
                                    -9223372036854775807ll - 1,
                                    0.0,
                                    2.5,
                                    -2.5,
                                    1e300,
                                    1.5,
                                    std::nan(""),
                                    "",
                                    " 42 ",
                                    "+5",
                                    "1e3",
                                    "2.5",
                                    "-2.5",
                                    "Yes",
                                    "off",
                                    "t",
                                    "abc",
                                    "x",
                                    std::string("bad \xff byte"),
                                    json::array({1, "2", "z"}),
                                    json::object({{"a", "3"}, {"k", 2}})};
  std::vector<RowEntry> as_json, as_flat;
  for (const auto& v : values) {
    json row = json::object();
    for (const auto& f : schema->fields()) row[f->name()] = v;
    as_json.push_back(row_of(row));
    as_flat.push_back(flat_of(row));
  }
  // Nested objects are searched in key order, and a key filled first keeps its value.
  const json nested = {{"a", {{"i64", 1}, {"req", 1}}}, {"i64", 2}, {"z", {{"u", "deep"}}}};
  as_json.push_back(row_of(nested));
  as_flat.push_back(flat_of(nested));
  std::vector<std::string> refused_json, refused_flat;
  const auto json_bytes = ipc_of(schema, std::move(as_json), refused_json);
  const auto flat_bytes = ipc_of(schema, std::move(as_flat), refused_flat);
  EXPECT_EQ(refused_flat, refused_json);
  EXPECT_EQ(std::count(refused_json.begin(), refused_json.end(), "req"), 10);  // shows both ran
  EXPECT_EQ(flat_bytes, json_bytes);
}

// The desktop's rows: the record's columns, its extras and the client fields (which replace an
// extra of their key) give the same clients-table bytes as the merged JSON row of before.
TEST(EntryBatch, LogRowsWithClientFieldsGiveTheBytesOfTheMergedJsonRow) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  const quennet::ExtraMap client = {{"machine_id", "m1"}, {"os", "linux"}, {"version", "0.1"}};
  const std::vector<quennet::ExtraMap> extras = {
      {{"", "empty key"}, {"path", "/p"}},  // first, where the builder has seen no key yet
      {},
      {{"status", 200}, {"path", "/api/chat"}, {"latency_ms", 12.5}, {"os", "not the client's"}},
      {{"msg", "never the message"}, {"line", "x"}, {"error", {{"error_message", "nested"}}}},
      {{"status", "404"}, {"hostname", std::string(600, 'h')}},  // past the inline bytes
  };
  // Twice over, so the builder meets each layout of keys again after the others.
  std::vector<RowEntry> flat, merged_json;
  for (std::size_t i = 0; i < 2 * extras.size(); ++i) {
    const quennet::ExtraMap& extra = extras[i % extras.size()];
    RowEntry row = quennet::ingest::make_log_row(static_cast<std::uint8_t>(i % 4), "DSK", "a.cpp",
                                                 7, "message", "http", extra, client);
    quennet::ExtraMap merged = extra;
    for (const auto& [key, value] : client) merged[key] = value;
    EXPECT_EQ(row.flat.extras_json(), merged.to_object());
    RowEntry old_form;
    old_form.columns = row.flat.columns_json();
    old_form.maps.push_back(merged.to_object());
    merged_json.push_back(std::move(old_form));
    flat.push_back(std::move(row));
  }
  std::vector<std::string> refused_flat, refused_json;
  const auto flat_bytes = ipc_of(schema, std::move(flat), refused_flat);
  EXPECT_EQ(flat_bytes, ipc_of(schema, std::move(merged_json), refused_json));
  EXPECT_EQ(refused_flat, std::vector<std::string>(2 * extras.size(), ""));
}

}  // namespace
