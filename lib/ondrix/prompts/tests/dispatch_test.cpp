/*
 * Tests how a prompt key and JSON parameters become a prompt or an error. Text goes through
 * parse_params, check_params accepts or refuses a JSON value, and prompt and prompt_text render it
 * for a key; PromptParams carries a value together with its checked form, if it has one. The tests
 * hold these entries against each other, against fixed strings and against golden files. Only the
 * golden test touches the disk, and it writes there only in update mode.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dispatch_internal.h"
#include "prompt_dump.h"

namespace {
using namespace ondrix::prompts;
using ondrix::error::PromptCompileError;
using K = PromptKey;

TEST(PromptKeys, NamesAndParsing) {
  EXPECT_EQ(prompt_key_from_str("minimal_tool_user_guidance_initial"),
            K::minimal_tool_user_guidance_initial);
  // The numeric values are pinned, so inserting or reordering keys shows up here.
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("merge")), 22);
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("pole_generation")), 25);
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("sql_explanation")), 31);
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("column_description")), 2);
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("sample_requests_spreadsheet")), 27);
  EXPECT_EQ(static_cast<int>(*prompt_key_from_str("sample_requests_agent")), 29);
  // Parsing is exact: capitals, a trailing space and the empty string are refused.
  for (const char* bad : {"TableMap", "Table_map", "table_map ", ""})
    EXPECT_FALSE(prompt_key_from_str(bad).has_value()) << bad;
  EXPECT_EQ(*prompt_key_from_camel("TableMap"), K::table_map);
  auto bad = prompt_key_from_camel("table_map");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with(
      "unknown variant `table_map`, expected one of `ArtifactAgentInitial`, `Classification`"));
  EXPECT_TRUE(bad.error().ends_with("`SyntheticGeneration`, `TableMap`"));
  // Each key must survive the trip to its name and back in both spellings.
  for (std::uint8_t i = 0; i < PROMPT_KEY_COUNT; ++i) {
    auto key = static_cast<K>(i);
    EXPECT_EQ(prompt_key_from_str(key_name(key)), key);
    EXPECT_EQ(*prompt_key_from_camel(key_camel_name(key)), key);
    // Each CamelCase name is the snake_case name with its words capitalised.
    std::string camel;
    // Starts true so that the first letter is raised too: table_map gives TableMap.
    bool up = true;
    for (char c : key_name(key)) {
      if (c == '_') {
        up = true;
        continue;
      }
      // The arithmetic holds only for a lowercase letter, so each word of a key name has to begin
      // with one.
      camel += up ? static_cast<char>(c - 'a' + 'A') : c;
      up = false;
    }
    EXPECT_EQ(camel, key_camel_name(key));
  }
}

// Null is refused even for dataset_name_system, whose prompt needs no parameters; an empty array
// is the value used for it further down.
TEST(Dispatcher, NullFailsForEveryKey) {
  for (std::uint8_t i = 0; i < PROMPT_KEY_COUNT; ++i) {
    auto key = static_cast<K>(i);
    auto r = prompt(key, Json());
    ASSERT_FALSE(r.has_value()) << key_name(key);
    EXPECT_EQ(r.error(),
              PromptCompileError::invalid_params(key_name(key), "invalid prompt params"));
  }
  EXPECT_EQ(prompt(K::message, Json()).error().debug_string(),
            "InvalidPromptParams { key: \"message\", message: \"invalid prompt params\" }");
}

TEST(Dispatcher, MessagePromptAndText) {
  // The unknown member x is ignored and does not make the call fail.
  auto p = prompt(K::message, Json{{"content", "Hi there"}, {"x", 1}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->root.name, "message");
  EXPECT_EQ(p->behaviors.size(), 17u);
  auto blocks = ondrix::blocks::compile::compiled_blocks(*p);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].path, "message.prompt");
  EXPECT_EQ((*blocks)[0].compile_as, ondrix::blocks::CompileAs::every_turn);
  // Parameters may also come as an array, matched to fields by position. The rendered text gains a
  // final newline.
  EXPECT_EQ(*prompt_text(K::message, Json::parse(R"(["Hi there"])")), "Hi there\n");
  // Empty content gives empty text, without the newline.
  EXPECT_EQ(*prompt_text(K::message, Json{{"content", ""}}), "");
}

TEST(Dispatcher, HostileParameters) {
  // Deep nesting, invalid UTF-8 in a value or member name: refused, never a crash.
  std::string deep(100000, '[');
  // The closing brackets make the text well-formed, so it is refused for its depth and not for a
  // syntax error.
  deep += std::string(100000, ']');
  EXPECT_FALSE(parse_params(deep).has_value());
  EXPECT_FALSE(parse_params("{\"content\": ").has_value());
  EXPECT_FALSE(parse_params("{\"content\":\"\xff\"}").has_value());
  // 1e400 is beyond the range of a double, so the number itself is refused.
  EXPECT_FALSE(parse_params("[1e400]").has_value());
  EXPECT_TRUE(parse_params(R"({"a":[[[1]]]})").has_value());
  // The content inside x belongs to another object and does not clash; the second one at the top
  // level does.
  auto dup = parse_params(R"({"content":"a","x":{"content":1},"content":"b"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `content`");
  // The same name in two sibling objects is no duplicate.
  EXPECT_TRUE(parse_params(R"([{"a":1},{"a":2}])").has_value());

  Json nested = Json::array();
  for (std::size_t i = 0; i < MAX_PARAMS_DEPTH + 5; ++i) nested = Json::array({std::move(nested)});
  // The empty array counts as depth 1 and the loop adds MAX_PARAMS_DEPTH + 5 levels, which makes
  // MAX_PARAMS_DEPTH + 6.
  EXPECT_EQ(json_depth(nested), MAX_PARAMS_DEPTH + 6);
  const auto expected = PromptCompileError::invalid_params("message", "invalid prompt params");
  // The message prompt has no use for junk, yet its depth still refuses the call: the check covers
  // the whole value, not just the fields that are read.
  EXPECT_EQ(prompt(K::message, Json{{"content", "x"}, {"junk", nested}}).error(), expected);
  // The byte c3 opens a two-byte sequence, and 28 cannot continue it.
  EXPECT_EQ(prompt(K::message, Json{{"content", "bad \xc3\x28"}}).error(), expected);
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids; here they stand in a
  // member name.
  EXPECT_EQ(prompt(K::message, Json{{"content", "x"}, {"\xed\xa0\x80", 1}}).error(), expected);
  EXPECT_EQ(prompt(static_cast<K>(34), Json{{"content", "x"}}).error().kind,
            PromptCompileError::Kind::InvalidPromptParams);

  const std::string huge(8 << 20, 'x');
  // 8 << 20 is 8388608 bytes; the one byte more is the final newline.
  EXPECT_EQ(prompt_text(K::message, Json{{"content", huge}})->size(), huge.size() + 1);
}

TEST(Dispatcher, CheckedParametersAreRefusedAndRenderedAsUncheckedOnes) {
  Json nested = Json::array();
  for (std::size_t i = 0; i < MAX_PARAMS_DEPTH; ++i) nested = Json::array({std::move(nested)});
  EXPECT_FALSE(check_params(Json{{"content", "x"}, {"junk", nested}}).has_value());
  EXPECT_FALSE(check_params(Json{{"content", "bad \xc3\x28"}}).has_value());
  EXPECT_FALSE(check_params(Json{{"content", "x"}, {"\xed\xa0\x80", 1}}).has_value());
  // nested is MAX_PARAMS_DEPTH + 1 deep. Two subscripts take off two levels and the enclosing
  // object adds one, so this value sits exactly at the limit and must pass.
  EXPECT_TRUE(check_params(Json{{"content", "x"}, {"junk", nested[0][0]}}).has_value());

  const Json table_map = Json::parse(R"({"dataset_name":"d","table_label":"t","schema_label":"s",
    "variables":[{"variable_id":1,"variable_label":"v","table_id":"a","table_label":"t",
                  "schema_label":"s","profiled_min":3,"profiled_value_samples":[1,"x"]}],
    "tables":{"a":{"table_id":"a","table_label":"t","schema_label":"s","total_rows":1200}},
    "hide_variables":false,"behaviors":{}})");
  // The last two entries have a wrong type or lack fields but must still pass check_params, which
  // does not look at what a key requires. The comparison below then covers errors as well as
  // texts.
  for (const auto& [key, params] :
       std::vector<std::pair<K, Json>>{{K::message, Json{{"content", "hi"}}},
                                       {K::table_map, table_map},
                                       {K::message, Json{{"content", 1}}},
                                       {K::table_map, Json{{"dataset_name", "d"}}}}) {
    auto checked = check_params(params);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(prompt_text(key, *checked), prompt_text(key, params)) << params.dump();
  }
}

// What the pipeline carries: parameters checked where they were made render and fail exactly as
// the same JSON through the plain entry; parameters held unchecked (refused by a converter, or
// only shown) fail as refused ones.
TEST(Dispatcher, PipelineParametersRenderAndFailAsTheirJson) {
  auto nested = [](std::size_t depth) {
    Json v = Json::array();
    // The innermost array is level 1 and the object below adds the last level, so counting from 2
    // makes the result exactly `depth` deep: for 4, two passes give an array of depth 3.
    for (std::size_t i = 2; i < depth; ++i) v = Json::array({std::move(v)});
    return Json{{"content", "x"}, {"junk", std::move(v)}};
  };
  for (const auto& [key, params] : std::vector<std::pair<K, Json>>{
           {K::message, nested(MAX_PARAMS_DEPTH)},
           {K::message, nested(MAX_PARAMS_DEPTH + 1)},
           {K::message, Json{{"content", "bad \xc3\x28"}}},
           {K::message, Json{{"content", 1}}},
           {K::message, nullptr},
           {K::dataset_name_system, Json::array()},
       }) {
    const PromptParams carried(params);
    EXPECT_EQ(carried.value(), params);
    // checked() is null exactly when check_params refuses the value, while value() still returns
    // the original JSON.
    EXPECT_EQ(carried.checked() != nullptr, check_params(params).has_value()) << params.dump();
    EXPECT_EQ(prompt_text(key, carried), prompt_text(key, params)) << params.dump();
    EXPECT_EQ(prompt_text(key, PromptParams(*check_params(Json{{"content", "hi"}}))),
              prompt_text(key, Json{{"content", "hi"}}));
    // Even parameters that would pass the check fail when held unchecked, and with the same error
    // as refused ones.
    const auto unchecked = PromptParams::unchecked(params);
    EXPECT_EQ(unchecked.value(), params);
    EXPECT_EQ(prompt_text(key, unchecked), std::unexpected(PromptCompileError::invalid_params(
                                               key_name(key), INVALID_PROMPT_PARAMS)));
  }
  // The loop only compares two results, which would also agree if both failed; this proves that
  // the limit itself is accepted.
  EXPECT_TRUE(prompt_text(K::message, nested(MAX_PARAMS_DEPTH)).has_value());
  EXPECT_EQ(PromptParams().value(), nullptr);
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(Json(PromptParams(Json{{"a", 1}})), (Json{{"a", 1}}));  // as records write it
}

// Golden files: tests/golden/KEY__CASE.json holds the parameters, KEY__CASE.txt the dump.
// Set PROMPTS_UPDATE_GOLDEN=1 to rewrite the .txt files after a deliberate change.
TEST(Golden, DumpsMatchAndAreStable) {
  namespace fs = std::filesystem;
  // Only the presence of the variable counts, so even an empty value or 0 turns updating on.
  const bool update = std::getenv("PROMPTS_UPDATE_GOLDEN") != nullptr;
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(PROMPTS_GOLDEN_DIR)) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const std::string stem = entry.path().stem().string();
    // A stem such as table_map__basic gives table_map. Without "__", find returns npos and the
    // whole stem is the key.
    const std::string key = stem.substr(0, stem.find("__"));
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream params;
    params << in.rdbuf();
    bool ok = false;
    const std::string dump = tools::dump_prompt(key, params.str(), ok);
    bool ok2 = false;
    // A second dump of the same input must be identical, which catches output that varies between
    // calls. This runs in update mode too. Neither ok flag is asserted, so a case that fails is
    // judged by its dump as well.
    EXPECT_EQ(dump, tools::dump_prompt(key, params.str(), ok2)) << stem;
    fs::path golden = entry.path();
    golden.replace_extension(".txt");
    if (update) {
      // The temporary stream is flushed and closed at the end of this statement, before the next
      // case starts.
      std::ofstream(golden, std::ios::binary) << dump;
      continue;
    }
    std::ifstream g(golden, std::ios::binary);
    ASSERT_TRUE(g.good()) << "missing " << golden;
    std::stringstream want;
    want << g.rdbuf();
    EXPECT_EQ(dump, want.str()) << stem;
  }
  // An empty or wrong directory would otherwise let the test pass without comparing anything.
  EXPECT_GT(seen, 10u);
}

}  // namespace

namespace {
// Every key against odd values in every field position: an answer (prompt or error), never an
// exception or a crash.
TEST(Dispatcher, OddValuesNeverThrow) {
  // All these names go into one object, so a key meets its own fields among others that it does
  // not use.
  const char* names[] = {"content",
                         "texts",
                         "labels",
                         "extraction",
                         "category",
                         "sample",
                         "frm",
                         "to",
                         "columns",
                         "sql",
                         "artifact_type",
                         "context",
                         "language_code",
                         "table_count",
                         "variables",
                         "tables",
                         "hide_variables",
                         "behaviors",
                         "dataset_name",
                         "table_label",
                         "schema_label",
                         "database_label",
                         "status",
                         "variable_count",
                         "row_count",
                         "discovered_join_configs",
                         "potential_join_configs",
                         "query",
                         "task",
                         "artifacts",
                         "prompt",
                         "system_params",
                         "current_datetime",
                         "can_edit_guidance"};
  // Extremes and near misses: the largest unsigned 64-bit number does not fit a signed field, and
  // the partition key "a.b." has nothing after its last dot.
  const Json odd[] = {
      Json(),
      true,
      -1,
      18446744073709551615ull,
      1.5e300,
      "",
      "\u0000\x7f\u202e",
      Json::array(),
      Json::object(),
      Json::parse(R"([{"table_id":"","variable_label":[]},null,{"x":{}}])"),
      Json::parse(R"({"":{"table_id":""},"t":{"partitions_available":{"a.b.":{}}}})"),
      Json::parse(R"(["x","y"])"),
      Json::parse(R"({"citing":false})")};
  for (std::uint8_t k = 0; k < PROMPT_KEY_COUNT; ++k) {
    const auto key = static_cast<PromptKey>(k);
    for (const Json& v : odd) {
      Json object = Json::object();
      for (const char* n : names) object[n] = v;
      // The result is discarded because a prompt and an error are equally good here; only an
      // exception fails the test.
      EXPECT_NO_THROW((void)prompt_text(key, object)) << key_name(key);
      // The same value in positional form, from an empty array up to 15 elements, so that both too
      // few and surplus positions are tried.
      for (std::size_t len = 0; len < 16; ++len)
        EXPECT_NO_THROW((void)prompt_text(key, Json(std::vector<Json>(len, v)))) << key_name(key);
    }
  }
}
}  // namespace
