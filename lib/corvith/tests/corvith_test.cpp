// The telemetry table schemas, the canonical alignment and the registry.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "arrow/ipc.h"
#include "blake3/blake3.h"
#include "corvith/field_alignment.h"
#include "corvith/registry.h"
#include "corvith/tables.h"
#include "registry_internal.h"

namespace corvith = veltrane::corvith;
namespace arrow = veltrane::arrow;
using arrow::TypeId;

namespace {

// Spelled out here rather than taken from the builders, so a change to the metadata that
// bool_field() writes makes these tests fail.
const arrow::Metadata BOOL8 = {{"ARROW:extension:name", "arrow.bool8"},
                               {"ARROW:extension:metadata", ""}};

std::vector<std::string> names(const arrow::FieldVector& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f->name());
  return out;
}

// Visits every field of a tree, nested ones included.
void walk(const arrow::FieldVector& fields, const std::function<void(const arrow::Field&)>& visit) {
  // Parent first, then its children. A list contributes its item field and a map its entries field
  // plus key and value, so totals counted with this exceed the number of named columns. A type
  // without children ends the recursion.
  for (const auto& f : fields) {
    visit(*f);
    walk(f->type()->fields(), visit);
  }
}

// value() throws for an unknown key, which fails the calling test. The first call in a process
// also builds the registry.
arrow::SchemaPtr registered(std::string_view key) { return corvith::table_schema(key).value(); }

// First in the file: ctest runs every test in a process of its own, and so does this order.
TEST(Registry, ListingTablesDoesNotBuildTheRegistry) {
  // Stops here if something built the registry earlier in this process, because the checks below
  // would then prove nothing.
  ASSERT_FALSE(corvith::detail::specs_built());
  EXPECT_EQ(corvith::table_keys().size(), 3u);
  EXPECT_EQ(corvith::table_defs().size(), 3u);
  EXPECT_FALSE(corvith::detail::specs_built());
  EXPECT_TRUE(corvith::schema_hash("logs.clients").has_value());
  EXPECT_TRUE(corvith::detail::specs_built());
}

TEST(Tables, ShapesNullabilityAndTypes) {
  auto clients = registered("logs.clients");
  auto cloud = registered("logs.cloud");
  auto activities = registered("agent.activities");
  // Top-level columns only. For the cloud table, 151 is the 145 attributes plus the six record
  // columns in front of them.
  EXPECT_EQ(clients->num_fields(), 29u);
  EXPECT_EQ(cloud->num_fields(), 151u);
  EXPECT_EQ(activities->num_fields(), 71u);
  EXPECT_EQ(corvith::tables::logs::cloud_log_fields().size(), 145u);

  // Looks at the top level only and keeps column order, so the lists below pin relative order as
  // well as nullability.
  auto non_nullable = [](const arrow::Schema& s) {
    std::vector<std::string> out;
    for (const auto& f : s.fields()) {
      if (!f->nullable()) out.push_back(f->name());
    }
    return out;
  };
  EXPECT_EQ(non_nullable(*clients),
            (std::vector<std::string>{"kind", "recorded_at", "lvl", "sub", "file", "line", "msg"}));
  EXPECT_EQ(non_nullable(*cloud), (std::vector<std::string>{"recorded_at", "lvl", "sub", "msg"}));
  EXPECT_EQ(non_nullable(*activities),
            (std::vector<std::string>{"activity_id", "started_at", "activity_type", "credits"}));

  // status, delta and total exist in both log tables with different types, so the schema is part
  // of each row.
  struct Column {
    arrow::SchemaPtr schema;
    const char* name;
    arrow::DataTypePtr type;
  } columns[] = {
      {clients, "recorded_at", arrow::timestamp(arrow::TimeUnit::Micro)},
      {clients, "line", arrow::int64()},
      {clients, "status", arrow::int64()},
      {clients, "latency_ms", arrow::float64()},
      {clients, "delta", arrow::utf8()},
      {cloud, "status", arrow::utf8()},
      {cloud, "delta", arrow::float64()},
      {cloud, "total", arrow::int64()},
      {activities, "credits", arrow::float64()},
      {activities, "duration_ns", arrow::int64()},
      {activities, "completion_timestamp", arrow::timestamp(arrow::TimeUnit::Micro)},
  };
  for (const auto& c : columns) {
    // A negative index means the name was not found; the assertion stops before it is used to
    // fetch a field.
    int i = c.schema->field_index(c.name);
    ASSERT_GE(i, 0) << c.name;
    EXPECT_TRUE(c.schema->field(i)->type()->equals(*c.type))
        << c.name << ": " << c.schema->field(i)->type()->to_string();
  }
  EXPECT_EQ(clients->field(12)->name(), "recorded_at");
}

TEST(Tables, EveryNestedFieldFollowsTheConventions) {
  auto activities = registered("agent.activities");
  int total = 0, bool8 = 0, timestamps = 0;
  std::set<std::string> top_bool8;
  for (const auto& f : activities->fields()) {
    if (f->metadata() == BOOL8) top_bool8.insert(f->name());
  }
  walk(activities->fields(), [&](const arrow::Field& f) {
    ++total;
    // bool8 is the only metadata used in this table, so a field with other metadata fails here,
    // and one that passes still has to be a nullable int8.
    if (!f.metadata().empty()) {
      EXPECT_EQ(f.metadata(), BOOL8) << f.name();
      EXPECT_EQ(f.type()->id(), TypeId::Int8);
      EXPECT_TRUE(f.nullable());
      ++bool8;
    }
    if (f.type()->id() == TypeId::Timestamp) {
      ++timestamps;
      EXPECT_FALSE(f.type()->timezone().has_value());
    }
    if (f.type()->id() == TypeId::List) {
      EXPECT_EQ(f.type()->field(0)->name(), "l");
      EXPECT_TRUE(f.type()->field(0)->nullable());
      EXPECT_TRUE(f.nullable());
    }
    if (f.type()->id() == TypeId::Map) {
      // A map type has one child, the entries struct, and the key and value are the children of
      // that struct.
      const auto& entries = *f.type()->field(0);
      EXPECT_EQ(entries.name(), "entries");
      EXPECT_FALSE(entries.nullable());
      EXPECT_FALSE(f.type()->keys_sorted());
      EXPECT_EQ(names(entries.type()->fields()), (std::vector<std::string>{"key", "value"}));
      EXPECT_FALSE(entries.type()->field(0)->nullable());
      EXPECT_EQ(entries.type()->field(0)->type()->id(), TypeId::Utf8);
      EXPECT_TRUE(entries.type()->field(1)->nullable());
    }
  });
  // Item, entries, key and value fields count too. One use of variable_fields() in a list adds 57:
  // the item struct, 53 columns and three inner list items. The schema has two such uses, so they
  // make up 114 of the 384.
  EXPECT_EQ(total, 384);
  // Made up of 8 top-level columns, 32 from two uses of variable_fields() with 16 each, 3 map
  // values, 1 in the guidance items, 4 under system_table_info and 1 in system_dataset_map.
  EXPECT_EQ(bool8, 49);
  EXPECT_EQ(timestamps, 3);
  EXPECT_EQ(top_bool8, (std::set<std::string>{"is_error", "has_thinking_trace", "has_tool_result",
                                              "prompt_can_edit_guidance", "prompt_is_error",
                                              "system_can_edit_guidance", "system_enable_agent_sql",
                                              "system_hide_variables"}));
  auto guidance = activities->field(activities->field_index("system_indexed_guidance"))->type();
  EXPECT_EQ(guidance->field(0)->type()->field(1)->type()->id(), TypeId::Map);

  int cloud_bool8 = 0;
  walk(registered("logs.cloud")->fields(),
       [&](const arrow::Field& f) { cloud_bool8 += f.metadata() == BOOL8; });
  EXPECT_EQ(cloud_bool8, 8);
  walk(registered("logs.clients")->fields(),
       [&](const arrow::Field& f) { EXPECT_TRUE(f.metadata().empty()); });

  auto vars = corvith::tables::agent::variable_fields();
  std::map<std::string, int> kinds;
  for (const auto& f : vars) {
    // bool8 columns are stored as int8, so the metadata is what tells them apart; the type alone
    // would not show it.
    kinds[f->metadata().empty() ? f->type()->to_string() : "bool8"]++;
  }
  EXPECT_EQ(vars.size(), 53u);
  EXPECT_EQ(
      kinds,
      (std::map<std::string, int>{
          {"string", 24}, {"bool8", 16}, {"double", 6}, {"int64", 4}, {"list<l: string>", 3}}));
}

// Goes from the artifacts list to its item struct and there to the field at index 4, the
// definition, so a reorder of artifact_item_fields() needs a change here.
arrow::FieldVector definition_children(const arrow::Schema& s) {
  auto item = s.field(s.field_index("artifacts"))->type()->field(0)->type();
  return item->field(4)->type()->fields();
}

TEST(Alignment, RegistryOrdersOnlyTheListedFieldLists) {
  auto declared_cloud = corvith::tables::logs::cloud_logs_schema();
  EXPECT_EQ(declared_cloud->field(68)->name(), "db_host");
  auto cloud = registered("logs.cloud");
  // db_host leaves index 68 for the end, which moves id from 69 to 68 and leaves host at 67.
  EXPECT_EQ(cloud->field(150)->name(), "db_host");
  EXPECT_EQ(cloud->field(68)->name(), "id");
  EXPECT_EQ(cloud->field(67)->name(), "host");

  // Before alignment sql is at index 10 and sqls at 15; afterwards they are the last two, and the
  // other 18 keep their order.
  auto declared = definition_children(*corvith::tables::agent::activities_schema());
  EXPECT_EQ(declared[10]->name(), "sql");
  EXPECT_EQ(declared[15]->name(), "sqls");
  auto aligned = definition_children(*registered("agent.activities"));
  EXPECT_EQ(names(aligned),
            (std::vector<std::string>{
                "artifact_type",  "label",         "subtitle",       "plot_type", "axis",
                "filters",        "aggregations",  "joins",          "top_x",     "sort_order",
                "column_headers", "target_table",  "joined_tables",  "warnings",  "columns",
                "order_by",       "group_by_vars", "aggregate_vars", "sql",       "sqls"}));
  // Top level of agent.activities and all of logs.clients keep their declared order.
  EXPECT_EQ(names(registered("agent.activities")->fields()),
            names(corvith::tables::agent::activities_schema()->fields()));
  EXPECT_TRUE(registered("logs.clients")->equals(*corvith::tables::logs::clients_schema()));
}

TEST(Alignment, EdgeCasesOfPathsAndNames) {
  using arrow::field;
  auto s = [](std::initializer_list<const char*> ns) {
    arrow::FieldVector out;
    for (auto n : ns) out.push_back(field(n, arrow::utf8()));
    return out;
  };
  // "missing" matches no field and the second "c" has been used already, so the effective order is
  // c, a.
  static constexpr std::string_view ORDER[] = {"c", "missing", "a", "c"};
  static constexpr std::string_view INNER[] = {"y", "x"};
  // The second member is the path: empty for the top level, "{entry}.value" for the value of a map
  // and "[]" for the item of a list.
  const corvith::FieldOrder orders[] = {
      {"t", "", ORDER}, {"t", "m{entry}.value", INNER}, {"t", "lst[].s", INNER}};
  // Unnamed fields follow the named ones in declared order; missing and repeated names are skipped.
  EXPECT_EQ(names(corvith::align_fields("", s({"a", "b", "c", "d"}), orders)),
            (std::vector<std::string>{"c", "a", "b", "d"}));
  // Of two fields with one name, the later is taken at the named place.
  auto dup = corvith::align_fields(
      "", {field("a", arrow::int64()), field("c", arrow::utf8()), field("a", arrow::utf8())},
      orders);
  // The utf8 field named a is declared last but takes the place that ORDER gives to a; the int64
  // one is left over and follows.
  EXPECT_EQ(names(dup), (std::vector<std::string>{"c", "a", "a"}));
  EXPECT_EQ(dup[1]->type()->id(), TypeId::Utf8);
  EXPECT_EQ(dup[2]->type()->id(), TypeId::Int64);
  // Map values and list items are reached through "{entry}" and "[]"; other paths are untouched.
  auto inner = arrow::struct_(s({"x", "y"}));
  auto m = corvith::map_field("m", field("key", arrow::utf8(), false), field("value", inner));
  auto lst = corvith::list_field("lst", field("ignored", arrow::struct_({field("s", inner)})));
  auto other = field("s", inner);
  // ORDER applies to this level too but names none of the three fields, so they stay in place and
  // the indexes below hold.
  auto out = corvith::align_fields("", {m, lst, other}, orders);
  EXPECT_EQ(names(out[0]->type()->field(0)->type()->field(1)->type()->fields()),
            (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(names(out[1]->type()->field(0)->type()->field(0)->type()->fields()),
            (std::vector<std::string>{"y", "x"}));
  // This field is also called s and has the same type, but it sits at the top level and not under
  // "lst[].s", so x stays before y.
  EXPECT_EQ(names(out[2]->type()->fields()), (std::vector<std::string>{"x", "y"}));
  // An empty list of entries changes nothing.
  auto cloud = corvith::tables::logs::cloud_logs_schema();
  EXPECT_EQ(names(corvith::align_fields("", cloud->fields(), {})), names(cloud->fields()));
}

TEST(FieldBuilders, ListMapAndBoolFields) {
  // A required item with metadata and a name of its own: the list keeps the first two and replaces
  // the name.
  auto l = corvith::list_field("xs", arrow::field("value", arrow::int64(), false, {{"k", "v"}}));
  EXPECT_TRUE(l->nullable());
  EXPECT_TRUE(l->metadata().empty());
  EXPECT_EQ(l->type()->field(0)->name(), "l");
  EXPECT_FALSE(l->type()->field(0)->nullable());
  EXPECT_EQ(l->type()->field(0)->metadata(), (arrow::Metadata{{"k", "v"}}));
  auto m = corvith::map_field("m", arrow::field("key", arrow::utf8(), false),
                              arrow::field("value", arrow::int64()));
  EXPECT_TRUE(m->nullable());
  EXPECT_FALSE(m->type()->field(0)->nullable());
  auto b = corvith::bool_field("flag");
  EXPECT_EQ(b->metadata(), BOOL8);
  EXPECT_EQ(b->metadata().at("ARROW:extension:metadata"), "");
}

TEST(Registry, KeysBytesAndHashes) {
  EXPECT_EQ(corvith::table_keys(),
            (std::vector<std::string>{"agent.activities", "logs.cloud", "logs.clients"}));
  auto defs = corvith::table_defs();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[1],
            std::make_tuple(std::string("logs"), std::string("cloud"), std::string("logs.cloud")));

  for (const auto& key : corvith::table_keys()) {
    SCOPED_TRACE(key);
    auto bytes = corvith::schema_bytes(key).value();
    auto hash = corvith::schema_hash(key).value();
    EXPECT_EQ(hash, veltrane::blake3::hex_digest(bytes));
    // Hashing the schema afresh must match the stored hash, which shows that both come from the
    // same aligned schema.
    EXPECT_EQ(hash, corvith::hash_schema(*registered(key)));
    // The bytes read back into the same schema, which encodes to the same bytes again.
    auto back = arrow::ipc::read_stream(bytes).value();
    EXPECT_TRUE(back.batches.empty());
    EXPECT_TRUE(back.schema->equals(*registered(key)));
    EXPECT_EQ(corvith::encode_schema_bytes(*back.schema), bytes);
    EXPECT_EQ(registered(key).get(), registered(key).get());  // one shared schema
  }
  // Matching is exact: the empty key, other letter case, a trailing space and a bare namespace are
  // all refused.
  for (const char* bad : {"", "Agent.Activities", "agent.activities ", "logs"}) {
    auto r = corvith::schema_hash(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("schema table missing: ") + bad);
    EXPECT_FALSE(corvith::schema_bytes(bad).has_value());
    EXPECT_FALSE(corvith::table_schema(bad).has_value());
  }
  // the text quotes the first 512 characters of a longer key; the error keeps the whole key
  const std::string huge(1 << 20, 'k');
  auto r = corvith::schema_bytes(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, huge);
  EXPECT_EQ(r.error().text(), "schema table missing: " + std::string(512, 'k') + "...");
}

TEST(Registry, FirstLookupsFromManyThreadsShareOneBuild) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes only its own element and the vector
  // never reallocates; the joins below come before the reads.
  std::vector<const std::vector<corvith::TableSpec>*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &corvith::table_specs(); });
  for (auto& t : threads) t.join();
  // Equal addresses mean that one vector was built and shared, not eight equal ones.
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Registry, AnEncodingFailureIsReportedAsAnArrowIssue) {
  // Calls the build directly, past table_specs(), so the process-wide registry is not touched and
  // the failure comes back as a value; the encoder fails on the first table.
  auto r = corvith::detail::build_specs(
      [](const arrow::Schema&) -> std::expected<std::vector<std::uint8_t>, std::string> {
        return std::unexpected("boom");
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "schema arrow: boom");
}

}  // namespace
