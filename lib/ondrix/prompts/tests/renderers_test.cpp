// Table, map, guidance and injection-check renderers: the rules their golden dumps cannot show
// on their own (limits, orderings, fallbacks, hostile input).
#include <gtest/gtest.h>
#include <utf8/utf8.h>

#include <cctype>
#include <sstream>

#include "agents/agents_internal.h"
#include "dispatch_internal.h"
#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace {
using namespace ondrix::prompts;
using namespace ondrix::blocks;

// Compiles one block as if it were a whole prompt, with the given behaviors active. The mode is
// set on a copy, so the caller's block is unchanged. A compile failure is reported and gives an
// empty string, so tests that expect "" rely on the check before it.
std::string compiled_text(const Block& b, std::vector<Behavior> active = all_behaviors()) {
  auto r = compile::compile_prompt(Prompt{Block(b).with_mode(CompileAs::hoist_latest), active});
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}
// Lists the direct children in order, without descending into them.
std::vector<std::string> names(const Block& b) {
  std::vector<std::string> out;
  for (const auto& c : b.children) out.push_back(c.name);
  return out;
}
// Behaviors not mentioned in the map stay active, so this is the full set less one.
std::vector<Behavior> without_memory() {
  return active_behaviors({{Behavior::memory_management, false}});
}
// Fills in `data` directly, bypassing the decoder and the system check. Renderers can thus be
// given incomplete or wrongly typed members, while the typed fields keep their defaults.
AgentSystemPromptParams system_with(Json data) {
  AgentSystemPromptParams p;
  p.data = std::move(data);
  return p;
}

TEST(TableBlocks, PiecesOrderAndFallbackNames) {
  // Only the identifier and the two labels are set, which shows what remains of a table block when
  // the rest is missing.
  Table bare;
  bare.table_id = "t1";
  bare.table_label = "orders";
  bare.schema_label = "public";
  Block b = tables::table_block(bare, {});
  // All five pieces are present even when they have nothing to say, so the positions used below
  // hold for a bare table too: the empty stats piece is just a line break.
  EXPECT_EQ(names(b),
            (std::vector<std::string>{"title", "stats", "map", "joins", "variables_count"}));
  EXPECT_EQ(b.children[1].text, "\n");
  EXPECT_EQ(b.children[2].text, "table_map:\n\n");
  // The tag ties the joins piece to one behavior; switching that behavior off removes the piece at
  // compile time.
  EXPECT_EQ(b.children[3].behaviors, std::vector<Behavior>{Behavior::join_consideration});

  Table t = bare;
  t.is_local = false;
  // The three ranges cover a lower bound alone, no bounds, and an upper bound alone. They are
  // listed out of order on purpose for the expectation below.
  t.partitions_available = PartitionRanges{{"sales.orders.b_date", {"1", std::nullopt}},
                                           {"sales.orders.a_id", {}},
                                           {"plain", {std::nullopt, "9"}}};
  EXPECT_EQ(*tables::table_sections::table_locality_info(t), "stored remote");
  t.is_local = true;
  EXPECT_EQ(*tables::table_sections::table_locality_info(t), "stored local");
  // Names are cut to the part after the last dot, but the order follows the full keys: `plain`
  // comes before `sales.orders.a_id`, although `a_id` would sort first by its short name. A range
  // without bounds shows its name alone.
  EXPECT_EQ(*tables::table_sections::table_partition_ranges(t),
            "partitioned by: plain up to 9; a_id; b_date from 1");
  EXPECT_FALSE(tables::table_sections::table_partition_ranges(bare));

  // A table without an identifier names its block by its key, then "table".
  Table no_id = bare;
  no_id.table_id.clear();
  EXPECT_EQ(tables::table_block(no_id, {}, "key_b").name, "key_b");
  EXPECT_EQ(tables::table_block(no_id, {}).name, "table");
  // Tables come out in key order, so `a` precedes `b`. The first block is named by its identifier,
  // `t1`; the second has none and takes its key.
  auto list = tables::table_blocks({}, TablesMap{{"b", no_id}, {"a", bare}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(names(list[0]), (std::vector<std::string>{"heading", "intro"}));
  EXPECT_EQ(names(list[1]), (std::vector<std::string>{"t1", "b"}));
  // Without tables the second block still exists, merely without children, so callers can index
  // both.
  EXPECT_TRUE(tables::table_blocks({}, {})[1].children.empty());

  // An empty note adds no line at all, and a filled one is indented by two spaces between heading
  // and body.
  EXPECT_EQ(tables::table_sections::render_table_section("H", std::string(), "B"), "H\nB");
  EXPECT_EQ(tables::table_sections::render_table_section("H", "N", "B"), "H\n  N\nB");
}

TEST(TableResult, VariablesTextIsCutByScalarValuesNeverMidCharacter) {
  // The units take one, two and four bytes in UTF-8. Counting bytes would cut the three texts at
  // different characters, and could split one in the middle.
  for (std::string_view unit : {std::string_view("x"), std::string_view("\xC3\xA9"),
                                std::string_view("\xF0\x9F\x98\x80")}) {
    std::string description;
    // 12,000 units exceed the limit of 10,000 scalar values whichever unit is used, so the text
    // has to be cut in all three rounds.
    for (int i = 0; i < 12000; ++i) description += unit;
    TableResultPromptParams p;
    p.tables = Json{{"t", {{"table_id", "t"}, {"table_label", "t"}, {"schema_label", "s"}}}};
    const std::vector<Json> variables = {
        Json{{"variable_id", "v"}, {"table_id", "t"}, {"description", description}}};
    p.variables = variables;
    Block b = tables::table_result::format_table_result(std::move(p));
    const std::string& text = b.children.at(1).text;
    // Has to hold before the next step: the ending is three dots and two line breaks, and those
    // five bytes are subtracted from the size to get the kept part.
    ASSERT_TRUE(text.ends_with("...\n\n"));
    std::string_view kept(text.data(), text.size() - 5);
    EXPECT_TRUE(veltrane::utf8::is_valid(kept));
    EXPECT_EQ(scalar_count(kept), 10000u);
  }
  // Two scalar values of this text are `a` with one byte and the accented letter with two, hence
  // 3. A limit beyond the end gives the full length, 2 for "ab".
  EXPECT_EQ(scalar_prefix_bytes("a\xC3\xA9z", 2), 3u);
  EXPECT_EQ(scalar_prefix_bytes("ab", 5), 2u);
}

TEST(InspectedTables, LabelsVariablesAndBadEntries) {
  // With nothing inspected there is one child named `empty`, not a block without children.
  EXPECT_EQ(names(tables::inspected_tables::inspected_tables_block({})),
            std::vector<std::string>{"empty"});
  // Five entries, of which three produce output. In the first, the variable without a label and
  // the bare number 3 are skipped. The string entry and the table without a schema label leave no
  // trace.
  auto b = tables::inspected_tables::inspected_tables_block(
      {Json::parse(R"({"table_label":"t","schema_label":"s","database_label":"d",
                       "variables":[{"variable_label":"a"},{"x":1},3,{"variable_label":"b"}]})"),
       Json::parse(R"({"table_label":"u","schema_label":"s","variables":[]})"),
       Json::parse(R"({"table_label":"w","schema_label":"s"})"), Json("not a table"),
       Json::parse(R"({"table_label":"x"})")});
  // An empty variable list gives the heading `s.u:` alone, while a missing list puts the
  // missing-variables text after `s.w:`. Qualified names include the database just where one is
  // given.
  std::string want = texts::get(texts::TextId::inspected_tables_first) + "\n" +
                     texts::get(texts::TextId::inspected_tables_second) +
                     "\n\nd.s.t:\n  - d.s.t.a\n  - d.s.t.b\ns.u:\ns.w:\n" +
                     texts::get(texts::TextId::inspected_missing_variables);
  EXPECT_EQ(b.children.at(0).text, want);
}

TEST(ImportantNotes, InspectNoteOnlyForExactToolWithHiddenVariables) {
  // The note sits at a fixed position, and its block remains with empty text when it does not
  // apply. Adding or moving a note before it means changing this index.
  auto note_of = [](std::vector<std::string> tools, bool hide) {
    AgentSystemPromptParams p;
    p.allowed_tools = std::move(tools);
    p.hide_variables = hide;
    return tables::important_notes::important_notes_blocks(p).at(0).children.at(6).text;
  };
  // Both conditions are needed: the tool is allowed and variables are hidden. The last case shows
  // that a capital letter or a trailing space makes it a different tool.
  EXPECT_FALSE(note_of({"inspect_table"}, true).empty());
  EXPECT_TRUE(note_of({"inspect_table"}, false).empty());
  EXPECT_TRUE(note_of({"Inspect_table", "inspect_table "}, true).empty());
}

TEST(Guidance, PositionsGroupsTitlesAndRiskSection) {
  // One row: the text of a position and its parsed value, empty where the text is refused.
  struct P {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // A leading plus and leading zeros are accepted. 18446744073709551615 is the largest unsigned
  // 64-bit value, and one more is refused rather than wrapped to 0. A sign alone, a space or a
  // trailing letter makes the text invalid.
  for (const auto& [text, value] : std::vector<P>{{"2", 2},
                                                  {"+1", 1},
                                                  {"01", 1},
                                                  {"18446744073709551615", 18446744073709551615ull},
                                                  {"18446744073709551616", std::nullopt},
                                                  {"-1", std::nullopt},
                                                  {"+", std::nullopt},
                                                  {"", std::nullopt},
                                                  {" 1", std::nullopt},
                                                  {"1a", std::nullopt}})
    EXPECT_EQ(guidance::parse_position(text), value) << text;

  // Types and labels are listed in an order that differs from the expected output. Entry `c` has
  // no attachment type, and `d` has no place in the index.
  auto data = Json::parse(R"({
    "guidance": [
      {"guidance_id": "a", "guidance": "first", "attachment_type": "b", "attachment_id": "x1", "attachment_label": "y"},
      {"guidance_id": "b", "guidance": "second", "attachment_type": "a", "attachment_id": "x2", "attachment_label": "z"},
      {"guidance_id": "c", "guidance": "lonely", "attachment_id": "x3", "attachment_label": "L"},
      {"guidance_id": "d", "guidance": "unindexed", "attachment_type": "org", "attachment_id": "x4", "attachment_label": "Acme"}
    ],
    "indexed_guidance": {"x1": {"3": "a"}, "x2": {"1": "b"}, "x3": {"1": "c"}}})");
  auto p = system_with(data);
  // Groups come out as `unknown`, `a`, `b`, so a missing type sorts ahead of named ones. The index
  // supplies the printed number, which is why `first` keeps its 3 as the sole entry of its group.
  // The unindexed entry is absent from this section.
  auto risk = guidance::guidance_entries::guidance_entries_risk_section(p);
  ASSERT_TRUE(risk);
  EXPECT_EQ(risk->risk, Risk::GuidanceEntries);
  EXPECT_EQ(compiled_text(risk->blocks.at(0)),
            "Guidance entries:\n## GUIDANCE ENTRIES\n\nunknown: L\n1. lonely\n\na: z\n1. "
            "second\n\nb: y\n3. first\n");

  // The same parameters are rendered with and without permission to edit, so any difference comes
  // from that flag.
  p.can_edit_guidance = true;
  auto edit = guidance::user_memories::user_memory_blocks(p);
  p.can_edit_guidance = false;
  auto view = guidance::user_memories::user_memory_blocks(p);
  ASSERT_EQ(edit.size(), 1u);
  const Block& sections = edit[0].children.at(2);
  // The memories show four groups where the risk section shows three, and the groups are named by
  // their position.
  EXPECT_EQ(names(sections), (std::vector<std::string>{"0", "1", "2", "3"}));
  // the organisation's group has no index entry: shown by its title alone in the memories
  EXPECT_EQ(sections.children[3].text, texts::prepared(texts::TextId::memory_org_title) + "\n\n\n");
  // Permission to edit changes the text of the second child, while the listed memories themselves
  // stay the same.
  EXPECT_NE(edit[0].children[1].text, view[0].children[1].text);
  EXPECT_EQ(compiled_text(edit[0].children[2]), compiled_text(view[0].children[2]));
  // The whole block depends on the memory behavior; with it switched off, not even a heading is
  // left.
  EXPECT_EQ(compiled_text(edit[0], without_memory()), "");
}

TEST(Maps, DatasetMapTextAndRiskSections) {
  // Wraps a value as the sole member of `data`, so the dataset map functions must cope with all
  // other members missing.
  auto with_map = [](Json map) { return system_with(Json{{"dataset_map", std::move(map)}}); };
  using namespace dataset::dataset_map_blocks;
  // Trimming covers Unicode white space too: the text ends in an ideographic space, which is
  // removed along with the ordinary ones.
  EXPECT_EQ(dataset_map_text(with_map(Json{{"text", "  notes \u3000"}})), "notes");
  // A text of the wrong type counts as no text, and so does `data` that is not an object. Neither
  // is an error at this level.
  EXPECT_EQ(dataset_map_text(with_map(Json{{"text", 5}})), "");
  EXPECT_EQ(dataset_map_text(system_with(Json::array())), "");
  // The section needs a real boolean `true`; the string "true" does not count as an edit. The next
  // case shows that blank text gives no section even when the flag is set.
  EXPECT_FALSE(dataset_map_risk_section(with_map(Json{{"text", "x"}, {"user_modified", "true"}})));
  EXPECT_FALSE(dataset_map_risk_section(with_map(Json{{"text", " "}, {"user_modified", true}})));
  auto section = dataset_map_risk_section(with_map(Json{{"text", "x"}, {"user_modified", true}}));
  ASSERT_TRUE(section);
  EXPECT_EQ(section->blocks.at(0).name, "dataset");
  // with both of its tags switched off, the dataset map emits nothing
  EXPECT_EQ(
      compiled_text(section->blocks[0], active_behaviors({{Behavior::join_consideration, false},
                                                          {Behavior::grain_consideration, false}})),
      "");

  // Two tables should appear and two should not: `c` has a map that is blank after trimming, and
  // `d` was not modified by the user. The keys are written out of order to show that the output is
  // ordered.
  auto tables = Json::parse(R"({
    "b": {"table_id": "b", "table_label": "zeta", "schema_label": "s",
          "table_map": {"text": "second", "user_modified": true}},
    "a": {"table_id": "a", "table_label": "omega", "schema_label": "s",
          "table_map": {"text": "first", "user_modified": true}},
    "c": {"table_id": "c", "table_label": "c", "schema_label": "s",
          "table_map": {"text": "  ", "user_modified": true}},
    "d": {"table_id": "d", "table_label": "d", "schema_label": "s",
          "table_map": {"text": "not edited", "user_modified": false}}})");
  auto maps = tables::table_map::table_map_risk_section(system_with(Json{{"tables", tables}}));
  ASSERT_TRUE(maps);
  // Each map is headed by its schema and table label rather than by the table's key, so key `a`
  // reads `s.omega`.
  EXPECT_EQ(compiled_text(maps->blocks.at(0)), "Table maps:\ns.omega:\nfirst\n\ns.zeta:\nsecond\n");
  // A number in place of the tables yields no section instead of a failure.
  EXPECT_FALSE(tables::table_map::table_map_risk_section(system_with(Json{{"tables", 3}})));
}

TEST(Redteam, SectionsInFixedOrderAndRoundTripThroughTheEncoder) {
  // Each of the four sources has content that qualifies it for a section, including the
  // user-modified flags on both maps. Dropping one of them would shorten the list expected below.
  auto system = decode_agent_system_params(Json::parse(R"({
    "allowed_tools": [], "full_tool_allowlist": [], "enable_agent_sql": false,
    "hide_variables": false, "can_edit_guidance": false, "behaviors": {},
    "filter_op_values": [], "extreme_op_values": [], "duckdb_reserved_keywords": [],
    "variables": [], "joins": [],
    "tables": {"t": {"table_id": "t", "table_label": "t", "schema_label": "s",
                     "table_map": {"text": "edited", "user_modified": true}}},
    "guidance": [{"guidance_id": "g", "guidance": "rule", "attachment_id": "a"}],
    "indexed_guidance": {"a": {"1": "g"}},
    "conversation_history": [{"role": "user", "content": "earlier", "order": "1"}],
    "dataset_map": {"text": "map", "user_modified": true}})"));
  ASSERT_TRUE(system);
  std::vector<Risk> kinds;
  for (const auto& s : security::redteam::risk_sections(*system)) kinds.push_back(s.risk);
  // The order is part of the expectation, not just the set of kinds.
  EXPECT_EQ(kinds, (std::vector<Risk>{Risk::DatasetMap, Risk::TableMap, Risk::GuidanceEntries,
                                      Risk::ConversationHistory}));
  // An empty object gives no sections at all, so no empty heading reaches the prompt.
  EXPECT_TRUE(security::redteam::risk_sections(system_with(Json::object())).empty());

  EXPECT_FALSE(security::redteam::redteam_prompt_params_from_system(" \n\t ", *system));
  auto record = security::redteam::redteam_prompt_params_from_system(" why? ", *system);
  ASSERT_TRUE(record);
  // The record is rendered once directly and once as JSON through the dispatcher. A field lost by
  // the encoder or the decoder would make the two texts differ.
  auto direct = compile::compile_prompt(security::redteam::prompt(*record));
  auto encoded = encode_redteam_check_params(*record);
  ASSERT_TRUE(encoded);
  auto through_dispatcher = prompt_text(PromptKey::redteam_check, *encoded);
  // Both results must hold text before they are dereferenced below.
  ASSERT_TRUE(direct && through_dispatcher);
  EXPECT_EQ(*direct, *through_dispatcher);
  // The user's text stands last and keeps its surrounding spaces, as in the input " why? ".
  EXPECT_TRUE(direct->ends_with("Prompts:\n why? \n"));
  EXPECT_NE(direct->find("Table maps:\ns.t:\nedited"), std::string::npos);

  auto plain = prompt(PromptKey::redteam_check, Json::parse(R"({"prompt":"p","behaviors":{}})"));
  ASSERT_TRUE(plain);
  // Without system parameters the block for their sections is left out, not added empty.
  EXPECT_EQ(names(plain->root), (std::vector<std::string>{"instructions", "prompts"}));
  EXPECT_EQ(plain->root.children[0].compile_as, CompileAs::static_);
}

// The injection check renders from its record, whose system parameters it shares with the
// request that carried them: the text and the errors are those of the record's encoding through
// the dispatcher.
TEST(Redteam, RecordRendersAsItsEncoding) {
  // Held by a shared pointer to const, so that the record can refer to this very object and the
  // address comparison below has a meaning.
  const auto system = std::make_shared<const Json>(Json::parse(R"({
    "allowed_tools": ["conversate"], "full_tool_allowlist": [], "enable_agent_sql": false,
    "hide_variables": false, "can_edit_guidance": false, "behaviors": {"citing": false},
    "filter_op_values": [], "extreme_op_values": [], "duckdb_reserved_keywords": [],
    "variables": [], "joins": [], "tables": {}, "guidance": [], "indexed_guidance": {},
    "conversation_history": [{"role": "user", "content": "earlier", "order": "1"}],
    "dataset_map": {"text": "map", "user_modified": true}})"));
  // A copy is edited because the original must stay valid for the first case.
  Json failing = *system;
  // Decoding leaves `behaviors` in `data` unexamined, so this unknown name passes the decoder and
  // causes a refusal only later, when the prompt is rendered.
  failing["behaviors"] = {{"no_such_behaviour", true}};
  // The three cases are a valid system, one that fails later, and none. Dereferencing the results
  // requires the first two to decode.
  std::vector<std::optional<AgentSystemPromptParams>> systems = {
      *decode_agent_system_params_shared(system), *decode_agent_system_params(failing),
      std::nullopt};
  EXPECT_EQ(&*systems[0]->data, system.get());  // shared, not copied
  for (auto& sys : systems) {
    auto record = security::redteam::redteam_prompt_params_from_system("why?", sys);
    ASSERT_TRUE(record);
    auto encoded = encode_redteam_check_params(*record);
    ASSERT_TRUE(encoded);
    // Whole results are compared, so in the failing case both routes must return the same error,
    // not merely fail.
    EXPECT_EQ(redteam_prompt_text(*record), prompt_text(PromptKey::redteam_check, *encoded))
        << encoded->dump();
  }
  // Equality alone would also hold if both routes failed every time, so the success of the first
  // case and the failure of the second are stated separately.
  EXPECT_TRUE(redteam_prompt_text(
      *security::redteam::redteam_prompt_params_from_system("why?", systems[0])));
  EXPECT_FALSE(redteam_prompt_text(
      *security::redteam::redteam_prompt_params_from_system("why?", systems[1])));
}

TEST(Renderers, BadAndHostileParametersNeverCrash) {
  // Builds the error expected from a refusal. The tests below differ in how the parameters are
  // bad, but the answer depends on the key alone.
  const auto invalid = [](PromptKey k) {
    return ondrix::error::PromptCompileError::invalid_params(key_name(k), INVALID_PROMPT_PARAMS);
  };
  EXPECT_EQ(prompt(PromptKey::table_map, Json::object()).error(), invalid(PromptKey::table_map));
  EXPECT_EQ(prompt(PromptKey::suggested_guidance, Json::array()).error(),
            invalid(PromptKey::suggested_guidance));
  // The array has two of the three positions this record needs, so the null does not rescue it.
  EXPECT_EQ(prompt(PromptKey::redteam_check, Json::parse(R"(["p", null])")).error(),
            invalid(PromptKey::redteam_check));
  // All ten positions are filled, and the fifth, the variable count, is one above the largest
  // signed 32-bit value.
  EXPECT_EQ(prompt(PromptKey::inspect_table_result,
                   Json::parse(R"(["s","t","s",null,2147483648,"","",0,[],{}])"))
                .error(),
            invalid(PromptKey::inspect_table_result));

  // 100,000 variables over one table, an 8 MiB text and a deep value inside a loose member.
  Json variables = Json::array();
  // Identifiers are numbers here, which the variable decoder accepts, and all the variables belong
  // to the single table `t`.
  for (int i = 0; i < 100000; ++i)
    variables.push_back(
        Json{{"variable_id", i}, {"variable_label", "v" + std::to_string(i)}, {"table_id", "t"}});
  Json tables = {{"t", {{"table_id", "t"}, {"table_label", "t"}, {"schema_label", "s"}}}};
  // 8 shifted left by 20 is 8,388,608 bytes, used below as a status, a dataset name and a prompt.
  const std::string huge(8 << 20, 'x');
  auto result = prompt_text(PromptKey::inspect_table_result, Json{{"status", huge},
                                                                  {"table_label", "t"},
                                                                  {"schema_label", "s"},
                                                                  {"variable_count", 100000},
                                                                  {"discovered_join_configs", ""},
                                                                  {"potential_join_configs", ""},
                                                                  {"row_count", 1},
                                                                  {"variables", variables},
                                                                  {"tables", tables}});
  ASSERT_TRUE(result);
  // Longer than the status alone, so the large text was not dropped in rendering.
  EXPECT_GT(result->size(), huge.size());
  auto map = prompt_text(PromptKey::dataset_map, Json{{"dataset_name", huge},
                                                      {"table_count", 1},
                                                      {"variables", variables},
                                                      {"tables", tables},
                                                      {"hide_variables", false},
                                                      {"behaviors", Json::object()}});
  ASSERT_TRUE(map);
  auto check =
      prompt_text(PromptKey::redteam_check, Json{{"prompt", huge}, {"behaviors", Json::object()}});
  ASSERT_TRUE(check);
  Json deep = Json::array();
  // `inner` follows the newest array. A level receives one element and is not touched again, so
  // the pointer to that element stays valid while the next level is added.
  Json* inner = &deep;
  for (int i = 0; i < 200; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  // The language code is valid and `x` is a member the record does not use, which would normally
  // be ignored. What is left to refuse is the nesting depth.
  EXPECT_EQ(
      prompt(PromptKey::suggested_guidance, Json{{"language_code", "en"}, {"x", std::move(deep)}})
          .error(),
      invalid(PromptKey::suggested_guidance));
  // The byte 0xFF cannot occur in UTF-8. The answer must be the ordinary error value, even though
  // turning such a string into JSON text would throw.
  EXPECT_EQ(prompt(PromptKey::table_map, Json{{"dataset_name", "bad \xff"}}).error(),
            invalid(PromptKey::table_map));
}

TEST(AgentPieces, DelegatorBlockStatusAndSystemInputs) {
  using namespace agents;
  // The last argument decides whether the rules text is included, and the two calls differ in
  // nothing else.
  auto block = minimal::minimal_delegator_blocks::delegator_instructions_block_with_rules(
      "LINE", "next", "TEXT", false);
  EXPECT_EQ(names(block), (std::vector<std::string>{"instructions", "dsl_rules"}));
  // The four line breaks before TEXT are what remains around the empty place for the rules. With
  // rules, as below, that text stands there with two breaks after it.
  EXPECT_EQ(block.children[0].text, "LINE\n\n" + texts::prepared(texts::TextId::delegator_base) +
                                        "\n\n\n\nTEXT\n\nNo other output.");
  auto ruled = minimal::minimal_delegator_blocks::delegator_instructions_block_with_rules(
      "LINE", "next", "TEXT", true);
  EXPECT_NE(
      ruled.children[0].text.find(texts::prepared(texts::TextId::delegator_rules) + "\n\nTEXT"),
      std::string::npos);

  // A failed step shows neither description nor result, and a missing error message leaves the
  // text after the colon empty.
  EXPECT_EQ(status_text(true, std::nullopt, "d", "r"), "Step failed: ");
  // The placeholder in the description is replaced by the result, and the result is also added on
  // a line of its own: "has {result}" with R becomes "has R", then "Result: R".
  EXPECT_EQ(status_text(std::nullopt, std::nullopt, "has {result}", "R"), "Done: has R\nResult: R");

  // Empty `data` means all 17 behaviors are active and the lists are empty, so a missing
  // `behaviors` member switches nothing off.
  auto bare = system_prompt_inputs(system_with(Json::object()));
  EXPECT_EQ(bare.behaviors.size(), 17u);
  EXPECT_TRUE(bare.variables.empty() && bare.tables.empty() && bare.filter_op_values.empty());
  // One switch turned off leaves 16. The number given for `tables` does not keep the other members
  // from being read.
  auto some = system_prompt_inputs(system_with(
      Json{{"behaviors", {{"formatting", false}}}, {"filter_op_values", {"eq"}}, {"tables", 3}}));
  EXPECT_EQ(some.behaviors.size(), 16u);
  EXPECT_EQ(some.behaviors.front(), Behavior::citing);
  EXPECT_EQ(some.filter_op_values, std::vector<std::string>{"eq"});
}

TEST(AgentPrompts, HomeMessageTurnsKeepTheirStaticBlocks) {
  // Only the result differs between calls, so a difference between two turns can come from nothing
  // else.
  auto turn = [](std::string result) {
    DelegatorAgentContinuePromptParams p;
    p.result = std::move(result);
    p.query = "q";
    p.can_edit_guidance = true;
    return *compile::compiled_blocks(agents::home_message::home_message_continue::prompt(p));
  };
  auto first = turn("one"), second = turn("two");
  // Sizes must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(first.size(), second.size());
  std::size_t statics = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].path, second[i].path);
    // A static block has to be identical from turn to turn. A value of the current turn placed in
    // one would show up here, with the block's path.
    if (first[i].compile_as == CompileAs::static_) {
      ++statics;
      EXPECT_EQ(first[i].text, second[i].text) << first[i].path;
    }
  }
  // Without this the loop would pass even if no block were static.
  EXPECT_GT(statics, 0u);
  EXPECT_EQ(first[0].compile_as, CompileAs::every_turn);

  // Switching off formatting should remove the block about headers, and the count of seven catches
  // any other block that goes with it or stays behind.
  HomeMessageInitialPromptParams initial{"fr", {{Behavior::formatting, false}}};
  auto kept =
      *compile::compiled_blocks(agents::home_message::home_message_initial::prompt(initial));
  EXPECT_EQ(kept.size(), 7u);
  for (const auto& b : kept) EXPECT_NE(b.path, "home_message_initial.instruction.no_headers");

  // Default parameters allow no tools. The prompt must still be built, with a `tools` block, if
  // there is one, that holds no entries.
  AgentSystemPromptParams none;
  auto orchestration = agents::orchestration::orchestration_system::prompt(none);
  EXPECT_EQ(orchestration.behaviors.size(), 17u);
  for (const Block& b : orchestration.root.children)
    if (b.name == "tools") {
      for (const Block& c : b.children) EXPECT_NE(c.name, "entry");
    }
}

TEST(AgentPrompts, MinimalDelegatorSplitsFullAndSummaryTools) {
  // Returns the names of the first three blocks, or fewer if the prompt is shorter. That is where
  // tools stand, ahead of the dataset.
  auto first_names = [](std::vector<std::string> allowed, std::vector<std::string> full) {
    AgentSystemPromptParams p;
    p.allowed_tools = std::move(allowed);
    p.full_tool_allowlist = std::move(full);
    auto root = agents::minimal::minimal_delegator_system::prompt(p).root;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 3 && i < root.children.size(); ++i)
      out.push_back(root.children[i].name);
    return out;
  };
  // Three tools are allowed and two of them are on the full list, so two blocks named `tools`
  // appear with the label guidance between them.
  EXPECT_EQ(first_names({"finish", "calculator", "give_up"}, {"give_up", "calculator"}),
            (std::vector<std::string>{"tools", "qualified_label_guidance", "tools"}));
  // Being on the full list does not allow a tool: with nothing allowed there is no tools block. In
  // the next case nothing is on the full list, and one block remains without the label guidance.
  EXPECT_EQ(first_names({}, {"give_up"}),
            (std::vector<std::string>{"dataset", "history", "tables"}));
  EXPECT_EQ(first_names({"finish"}, {}), (std::vector<std::string>{"tools", "dataset", "history"}));

  AgentSystemPromptParams none;
  // The tool user's prompt differs from the delegator's: both blocks are present even with no
  // tools allowed.
  auto user = agents::minimal::minimal_tool_user_system::prompt(none).root;
  EXPECT_EQ(user.children.at(0).name, "tools");
  EXPECT_EQ(user.children.at(1).name, "qualified_label_guidance");
}

TEST(DataAgent, ToolResultsReportFailuresOnStandardErrorAndStopDeepNesting) {
  using agents::data::render_tool_result_prompts;
  // Failures are reported on standard error, not in the return value, so the output is captured
  // around the call. A capture must be fetched before the next one starts.
  testing::internal::CaptureStderr();
  // Bad results alternate with good ones: an unknown key, a message, a message with the wrong
  // shape, and another message.
  std::string text =
      render_tool_result_prompts({ToolResultPrompt{"nope", Json::object()},
                                  ToolResultPrompt{"message", Json{{"content", "first"}}},
                                  ToolResultPrompt{"message", Json::array()},
                                  ToolResultPrompt{"message", Json{{"content", "second"}}}},
                                 "fallback");
  std::string err = testing::internal::GetCapturedStderr();
  // Each message ends in a line break, and two more separate them, which makes three. The failed
  // results leave no gap, and the fallback is not used because something was rendered.
  EXPECT_EQ(text, "first\n\n\nsecond\n");
  EXPECT_EQ(err,
            "Unknown result_key: nope\nFailed to hydrate result prompt with key 'message': "
            "InvalidPromptParams { key: \"message\", message: \"invalid prompt params\" }\n");
  EXPECT_EQ(render_tool_result_prompts({}, "fallback"), "fallback");
  testing::internal::CaptureStderr();
  // When every result fails, the outcome is the same as for an empty list: the fallback.
  EXPECT_EQ(render_tool_result_prompts({ToolResultPrompt{"nope", nullptr}}, "fb"), "fb");
  // Ends the capture; the text itself was checked above for the same kind of failure.
  testing::internal::GetCapturedStderr();

  // Data agent turns nested as each other's tool results: 30 levels render to the innermost
  // text; 100 exceed the parameter nesting cap and are refused cleanly, never a stack overflow.
  auto nested = [](int levels) {
    // Starts from a plain message and wraps it from the inside out. After the first round `key`
    // names the data agent turn, so further rounds nest turns in turns.
    Json turn = Json{{"content", "innermost"}};
    std::string key = "message";
    for (int i = 0; i < levels; ++i) {
      // A round adds three levels of JSON: the turn, its list of results and the entry. 30 rounds
      // around the message object make 91 levels and 100 rounds make 301.
      Json outer = {{"tool_result_prompts",
                     Json::array({{{"result_key", key}, {"result_params", std::move(turn)}}})},
                    {"artifacts", Json::array()},
                    {"generated_columns", Json::array()},
                    {"inspected_tables", Json::array()},
                    {"query", "q"},
                    {"can_edit_guidance", false},
                    {"behaviors", Json::object()}};
      turn = std::move(outer);
      key = "data_agent_continue";
    }
    return ToolResultPrompt{key, std::move(turn)};
  };
  testing::internal::CaptureStderr();
  EXPECT_NE(render_tool_result_prompts({nested(30)}, "fb").find("innermost"), std::string::npos);
  // The outermost turn is refused as a whole, so no inner text appears and the fallback is
  // returned.
  EXPECT_EQ(render_tool_result_prompts({nested(100)}, "fb"), "fb");
  err = testing::internal::GetCapturedStderr();
  // The refusal names the outer key, which shows it was reported as a failed result and not lost.
  EXPECT_NE(err.find("Failed to hydrate result prompt with key 'data_agent_continue'"),
            std::string::npos);
}

TEST(DataAgent, TurnsKeepStaticBlocksAndInitialDiffersOnlyWhereGuidanceIs) {
  // The error message is set in both turns; the flag and the result are what vary.
  auto turn = [](bool error, std::string result) {
    DataAgentContinuePromptParams p;
    p.is_error = error;
    p.error_message = "bad";
    p.result = std::move(result);
    p.query = "q";
    return *compile::compiled_blocks(agents::data::data_agent_continue::prompt(std::move(p)));
  };
  // One successful and one failed turn, so the comparison also covers text that depends on the
  // error flag.
  auto a = turn(false, "one"), b = turn(true, "two");
  // Collected by path rather than by position, so the two turns need not have the same number of
  // blocks.
  std::map<std::string, std::string> statics;
  for (const auto& c : a)
    if (c.compile_as == CompileAs::static_) statics[c.path] = c.text;
  EXPECT_FALSE(statics.empty());
  for (const auto& c : b)
    if (c.compile_as == CompileAs::static_) {
      // `at` throws if the failed turn has a static block that the first turn lacks, so a new path
      // is caught as well as a changed text.
      EXPECT_EQ(statics.at(c.path), c.text) << c.path;
    }

  auto initial = [](bool edit) {
    DataAgentInitialPromptParams p{"q", "now", edit, {}};
    return agents::data::data_agent_initial::prompt(std::move(p)).root;
  };
  Block with = initial(true), without = initial(false);
  // Asserted before the loop, which indexes both prompts up to 15.
  ASSERT_EQ(with.children.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    bool same = compiled_text(with.children[i]) == compiled_text(without.children[i]);
    // Works in both directions: the children at 1, 10 and 14 must differ with permission to edit,
    // and all others must not. Inserting a child moves these positions.
    EXPECT_EQ(same, i != 1 && i != 10 && i != 14) << with.children[i].name;
  }
  // The behavior is mentioned in two places, a section of its own and one step in a list, and both
  // must vanish when it is switched off.
  auto quiet = *compile::compiled_blocks(agents::data::data_agent_initial::prompt(
      DataAgentInitialPromptParams{"q", "now", true, {{Behavior::steerability, false}}}));
  for (const auto& c : quiet) {
    EXPECT_FALSE(c.path.starts_with("data_agent_initial.steerability")) << c.path;
    EXPECT_FALSE(c.path.ends_with("steps.steerability")) << c.path;
  }
}

// The thinking steps and the worked example read 1 to 5, each number once and in order, whether
// or not the agent may edit guidance: the text added for editing carries no number of its own.
TEST(DataAgent, ThinkingStepsNumberOneToFiveInBothVariants) {
  // Both variants must give the same numbering, so text added for editing that brought its own
  // number would show as a repeat or a gap.
  for (bool edit : {false, true}) {
    const Block thinking = agents::data::data_quality_blocks::agent_apply_map_block(edit);
    ASSERT_EQ(thinking.children.size(), 5u);
    for (std::size_t part : {std::size_t{2}, std::size_t{4}}) {  // the steps, the worked example
      std::vector<int> numbers;
      std::istringstream lines(compiled_text(thinking.children[part]));
      // Collects a line's first character when it is a digit followed by a dot. That covers
      // one-digit numbers: a line starting "10." has a 0 in second place and would be passed over.
      // The cast is needed because `isdigit` is undefined for negative values, which a plain
      // `char` can hold.
      for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.')
          numbers.push_back(line[0] - '0');
      EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}))
          << "edit " << edit << ", " << thinking.children[part].name;
    }
  }
}

}  // namespace
