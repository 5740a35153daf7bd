/*
 * Checks how table and variable records become prompt text, from small pieces up to whole prompts.
 * The first tests pin single fragments such as sizes, titles and headers, then the grouping of
 * variables under tables. The next ones decode JSON into copied records and in-place refs and
 * compare both renderings with an expected text built by plain replacement. The last ones go
 * through the prompt entry points, first for parameter handling and then from several threads. The
 * tests share no state beyond one small table builder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dispatch_internal.h"
#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace {
using namespace ondrix::prompts;
using namespace tables::table_sections;
namespace sb = formatting::schema_blocks;

// Builds the smallest table the tests need: id and label are equal, the schema is always "s", and
// the row count and size are left for the caller to set. The id is copied into table_id before it
// is moved into table_label; moving first would leave table_id with an unspecified string.
Table table(std::string id) {
  Table t;
  t.table_id = id;
  t.schema_label = "s";
  t.table_label = std::move(id);
  return t;
}

TEST(TableSections, SizeRowsAndTitle) {
  // Sizes are divided by 2^30, so 1610612736 gives 1.50. The last two are exact ties at two
  // decimals: 0.125 must print as 0.12 and 0.375 as 0.38, which is rounding half to even. Zero is
  // a known size and still prints, unlike an unset one.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {1610612736, "~1.50 GB"}, {0, "~0.00 GB"},         {1073741824, "~1.00 GB"},
      {536870912, "~0.50 GB"},  {134217728, "~0.12 GB"}, {402653184, "~0.38 GB"}};
  for (auto [bytes, text] : sizes) {
    Table t = table("a");
    t.estimated_source_bytes = bytes;
    EXPECT_NE(table_size_info(t)->find(text), std::string::npos) << bytes;
  }
  Table t = table("a");
  // With neither statistic set, both helpers return an empty optional and there are no parts to
  // list.
  EXPECT_FALSE(table_rows_info(t) || table_size_info(t));
  EXPECT_TRUE(stats_parts_user(t).empty());
  t.total_rows = 1234567;
  EXPECT_NE(table_rows_info(t)->find("1,234,567"), std::string::npos);
  // Setting the database label puts it in front of the schema and table, giving three dotted
  // parts.
  t.database_label = "db";
  EXPECT_NE(table_title(t).find("db.s.a"), std::string::npos);
}

TEST(TableSections, HeaderRules) {
  // Column names made only of whitespace count as absent, so with no extras and no joins the
  // separator must not appear even though a table map was passed.
  const std::string title_only = render_table_header("T", {" ", "\t"}, {}, "map", "");
  EXPECT_EQ(title_only.find(texts::get(texts::TextId::table_header_separator)), std::string::npos);
  EXPECT_TRUE(title_only.starts_with("T"));
  EXPECT_NE(render_table_header("T", {}, {}, std::nullopt, "").find("no table map available"),
            std::string::npos);
  // A blank map differs from a missing one: nullopt yields the "no table map available" notice,
  // while whitespace adds nothing and leaves the bare title.
  EXPECT_EQ(render_table_header("T", {}, {}, " \n", ""), "T");
  // Blank handling depends on the argument: the blank column is dropped from the list, the blank
  // extra keeps its place before the comma, and the join text keeps its surrounding spaces.
  const std::string full = render_table_header("T", {"a", " ", "b"}, {"", "x"}, "m", " j ");
  EXPECT_NE(full.find("T (a, b)"), std::string::npos) << full;
  EXPECT_NE(full.find("stats: , x"), std::string::npos) << full;  // blank extras stay listed
  EXPECT_NE(full.find("joins:  j "), std::string::npos) << full;
}

TEST(SchemaBlocks, GroupingOrderAndHiding) {
  // The ids "b" and "B" differ only in case and must stay separate tables.
  TablesMap tables = {{"b", table("b")}, {"B", table("B")}, {"a", table("a")}};
  std::vector<VariableData> vars(4);
  const char* ids[] = {"b", "zzz", "B", "b"};
  for (int i = 0; i < 4; ++i) {
    vars[i].table_id = ids[i];
    vars[i].schema_label = "s";
    vars[i].table_label = ids[i];
    // The label records the input position, so the assertions below can read the order straight
    // from v0 to v3.
    vars[i].variable_label = "v" + std::to_string(i);
  }
  auto groups = group_variables_by_table(vars, tables);
  ASSERT_EQ(groups.size(), 2u);  // "zzz" has no table; "a" has no variables
  // "B" comes first although "b" leads in both inputs, because upper case sorts before lower case
  // in byte order. Within a group the input order is kept, so "b" holds v0 and then v3.
  EXPECT_EQ(groups[0].first.table_id, "B");
  EXPECT_EQ(groups[1].second.size(), 2u);
  EXPECT_EQ(groups[1].second[1].variable_label, "v3");

  const std::string schema = sb::dataset_schema_block(vars, tables, false);
  EXPECT_LT(schema.find("s.B.v2"), schema.find("s.b.v0"));
  EXPECT_LT(schema.find("s.b.v0"), schema.find("s.b.v3"));
  EXPECT_EQ(schema.find("zzz"), std::string::npos);
  // Hiding replaces the whole schema text with the block built from the tables alone, so no
  // variable label can leak into it.
  const std::string hidden = sb::dataset_schema_block(vars, tables, true);
  EXPECT_EQ(hidden, sb::variables_hidden_block(tables));
  EXPECT_EQ(hidden.find("v0"), std::string::npos);
  EXPECT_EQ(sb::table_summary_body({}), "");
}

// Records read in place and the copies write the same schema text, and writing the statistics
// and the sections in one pass agrees with filling their texts placeholder by placeholder, also
// where values hold braces or placeholder names.
TEST(SchemaBlocks, InPlaceRecordsAndOnePassWritingAgreeWithFillingInTurn) {
  const Json tables_json = Json::parse(R"({
    "a":{"table_id":"a","table_label":"t","schema_label":"s","total_rows":5},
    "b":{"table_id":"b","table_label":"u {variables}","schema_label":"{body}"}})");
  // Covers both accepted record shapes, an object with named fields and an array with fields by
  // position. The maximum is 2^64-1, which does not fit a signed 64-bit integer and must still
  // print exactly.
  const Json plain = Json::parse(R"([
    {"variable_id":7,"variable_label":"v","table_id":"a","table_label":"t","schema_label":"s",
     "source_is_discrete":true,"source_is_quantitative":false,"profiled_min":-3,
     "profiled_max":18446744073709551615,"profiled_mean":2.5,"profiled_value_samples":[1,true,"x"],
     "profiled_at":"2026","duck_type":"INT","transformation":"x+1"},
    ["w","v2","a","t","s",null,false]])");
  // These values look like template syntax, so the result depends on the order of filling. The
  // minimum "{profiled_max}" is inserted first and then filled by the next replacement, ending as
  // "2" in quotes. The "{profiled_mean}" in profiled_at goes in last, after the mean was handled,
  // and stays as written.
  const Json odd = Json::parse(R"([
    {"variable_label":"{body}","table_id":"a","table_label":"t","schema_label":"s",
     "profiled_min":"{profiled_max}","profiled_max":2,"profiled_at":"{profiled_mean}",
     "profiled_values_unique":["}{"],"description":"{desc}"},
    {"variable_label":"x","table_id":"b","table_label":"u {variables}","schema_label":"{body}",
     "profiled_min":1.0,"profiled_max":{"k":[1]}}])");
  const TablesMap tables = *decode_tables_map(tables_json);
  const std::string marker = texts::get(texts::TextId::statistics_missing);
  for (const Json* records : {&plain, &odd}) {
    // A failed decode becomes an empty list, so it stops at the size assertions instead of
    // dereferencing an empty optional.
    const auto copies = decode_variable_list(*records).value_or(std::vector<VariableData>{});
    const auto refs = decode_variable_refs(*records).value_or(std::vector<VariableRef>{});
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_EQ(refs.size(), 2u);
    for (const VariableData& v : copies) {
      auto json_or = [&](const std::optional<Json>& j) { return j ? compact_json(*j) : marker; };
      auto float_or = [&](std::optional<double> d) { return d ? format_float(*d) : marker; };
      auto list_or = [&](const std::optional<std::vector<Json>>& l) {
        // A missing list gives the marker, whereas a present but empty one gives "[]".
        if (!l) return marker;
        std::string out = "[";
        // Only the opening bracket is there before the first element, so a size above 1 means a
        // comma is due: 1, true, "x" become [1,true,"x"].
        for (const Json& e : *l) out += (out.size() > 1 ? "," : "") + compact_json(e);
        return out + "]";
      };
      auto int_or = [&](std::optional<std::int64_t> i) { return i ? std::to_string(*i) : marker; };
      std::string want = texts::get(texts::TextId::statistics_template);
      // The order of these pairs is part of the expectation, since each replacement also scans
      // text inserted by the earlier ones. Reordering them changes the result for the records with
      // placeholder names in their values.
      for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
               {"{profiled_min}", json_or(v.profiled_min)},
               {"{profiled_max}", json_or(v.profiled_max)},
               {"{profiled_distinct}", int_or(v.profiled_distinct)},
               {"{profiled_non_null}", int_or(v.profiled_non_null)},
               {"{profiled_null_count}", int_or(v.profiled_null_count)},
               {"{profiled_null_ratio}", float_or(v.profiled_null_ratio)},
               {"{profiled_mean}", float_or(v.profiled_mean)},
               {"{profiled_stddev}", float_or(v.profiled_stddev)},
               {"{profiled_avg_length}", float_or(v.profiled_avg_length)},
               {"{profiled_distinct_ratio}", float_or(v.profiled_distinct_ratio)},
               {"{profiled_value_samples}", list_or(v.profiled_value_samples)},
               {"{profiled_values_unique}", list_or(v.profiled_values_unique)},
               {"{profiled_at}", v.profiled_at.value_or(marker)}})
        replace_all(want, name, value);
      EXPECT_EQ(schema::records::format_statistics(v), want);
    }
    std::string want = texts::prepared(texts::TextId::dataset_schema);
    // Tables are filled before variables, so a "{variables}" carried in by a table label is still
    // open to the second replacement. Swapping the two lines would change the expected text.
    replace_all(want, "{tables}", sb::tables_summary_block(tables));
    replace_all(want, "{variables}", sb::variables_block(copies, tables));
    EXPECT_EQ(sb::dataset_schema_block(copies, tables, false), want) << records->dump();
    EXPECT_EQ(sb::dataset_schema_block(refs, tables, false), want) << records->dump();
  }
  // A field of the wrong JSON type, here an array as id or a number as sample list, makes the
  // decode of the list fail.
  EXPECT_FALSE(decode_variable_refs(Json::parse(R"([{"table_id":[]}])")).has_value());
  EXPECT_FALSE(decode_variable_refs(Json::parse(R"([{"profiled_value_samples":3}])")).has_value());
}

TEST(SchemaBlocks, DatasetNamePrompt) {
  // The placeholder inside the language code is filled as well, giving "x1000". The count prints
  // without a thousands separator, unlike the row counts in table headers.
  auto text = prompt_text(PromptKey::dataset_name,
                          Json::parse(R"({"language_code":"x{table_count}","table_count":1000,
                                          "variables":[],"tables":{},"hide_variables":false})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("x1000"), std::string::npos);
  EXPECT_EQ(text->find("1,000"), std::string::npos);
  // Parameters may also come as an array, in the order language code, table count, variables,
  // tables, hide flag.
  auto p = prompt(PromptKey::dataset_name, Json::parse(R"(["en",0,[],{},true])"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->root.compile_as, ondrix::blocks::CompileAs::last_only);
  EXPECT_EQ(p->root.children.size(), 2u);
}

}  // namespace

namespace {
// Nothing in the library is shared between calls: compiling from several threads at once gives
// the text of a single-threaded compile every time.
TEST(SchemaBlocks, ConcurrentCompilesAgree) {
  const Json params = Json::parse(R"({"language_code":"en","table_count":1,"hide_variables":false,
    "tables":{"t":{"table_id":"t","table_label":"t","schema_label":"s","total_rows":1000}},
    "variables":[{"variable_label":"straße","table_id":"t","table_label":"t","schema_label":"s",
                  "profiled_mean":2.5,"profiled_value_samples":["é",1]}]})");
  // The reference text is compiled before a thread starts, so it comes from a single-threaded run.
  const std::string want = *prompt_text(PromptKey::dataset_name, params);
  // Threads only count differences here, and the one expectation runs on the main thread after 4 x
  // 200 compiles.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (prompt_text(PromptKey::dataset_name, params).value_or("") != want) ++mismatches;
    });
  // Joining must come before the counter is read and before the locals captured by reference go
  // away; destroying a thread that is still joinable would also terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
}  // namespace
