/*
 * Compiles the blocks that the prompt section builders return and checks their paths, modes, tags
 * and text. Most block tests send a builder's result through compile_under, which hangs it below a
 * root named R, so an expected path starts with "R." and a deferred block shows the mode given to
 * the root. Switching a behaviour off with without() then shows which blocks depend on it. The
 * formatting helpers are called directly and compared with exact strings or searched for
 * fragments. Tests share no state, since each builds its own parameters and records.
 */
#include <gtest/gtest.h>

#include "ondrix/blocks/texts.h"
#include "sections_internal.h"
#include "tools_internal.h"

namespace {
using namespace ondrix::prompts;
using namespace ondrix::blocks;
namespace rec = schema::records;

// Makes the block the only child of root "R" and compiles that prompt with the given root mode and
// active behaviours. A failed compile marks the test as failed but does not stop it; the caller
// then gets an empty list.
std::vector<CompiledBlock> compile_under(Block b, CompileAs root_mode = CompileAs::last_only,
                                         std::vector<Behavior> active = all_behaviors()) {
  std::vector<Block> kids;
  // The children are pushed one at a time because an initializer list has const elements and would
  // have to copy the block instead of moving it.
  kids.push_back(std::move(b));
  auto r = compile::compiled_blocks(Prompt{
      Block::make_children(std::move(kids), {}, "R").with_mode(root_mode), std::move(active)});
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<CompiledBlock>{};
}
std::vector<std::string> paths(const std::vector<CompiledBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.path);
  return out;
}
// The pair overrides one behaviour and leaves the others on. The history tests count on that: with
// previous_understanding off, a block tagged with steerability still compiles.
std::vector<Behavior> without(Behavior b) { return active_behaviors({{b, false}}); }

TEST(FixedGuidance, DslSectionsAndFilter) {
  auto got = compile_under(dsl_response_rules_block());
  EXPECT_EQ(paths(got),
            (std::vector<std::string>{"R.dsl_response_rules_section.qualified_label_guidance",
                                      "R.dsl_response_rules_section.dsl_rules"}));
  // The root is last_only here, so seeing static_ shows that these blocks set their own mode and
  // do not take the root's.
  for (const auto& b : got) EXPECT_EQ(b.compile_as, CompileAs::static_);
  EXPECT_NE(got[1].text.find("Response Format"), std::string::npos);
  EXPECT_TRUE(compile_under(dsl_response_rules_block(), CompileAs::last_only,
                            without(Behavior::dsl_guidelines))
                  .empty());
  // The third argument is an empty list of active behaviours, so all five format blocks must
  // survive with nothing switched on.
  EXPECT_EQ(compile_under(output_format_requirements_block(), CompileAs::every_turn, {}).size(),
            5u);
  // Two separate builds must compile to equal blocks, so nothing in the output may vary from call
  // to call.
  EXPECT_EQ(compile_under(dsl_rules_block("dsl_rules")),
            compile_under(dsl_rules_block("dsl_rules")));
}

TEST(Thinking, SectionBlockTrimsOnlyLineFeeds) {
  // Trimming stops at the first character that is not a line feed. In "\n\nabc\r\n" the two
  // leading feeds and the last one go, while the carriage return stays. In the next case the
  // leading "\r" shields the "\n" behind it.
  auto leaf = section_block({std::string("\n\nabc\r\n")}, "s", std::nullopt, CompileAs::static_);
  EXPECT_EQ(leaf.text, "abc\r");
  EXPECT_EQ(section_block({std::string("\r\nabc")}, "s", std::nullopt, CompileAs::static_).text,
            "\r\nabc");
  EXPECT_TRUE(
      section_block({std::string("\n\n")}, "s", std::nullopt, CompileAs::static_).text.empty());
  std::vector<Block> kids;
  kids.push_back(Block::make_text("x", {}, "x"));
  // Given child blocks instead of text, the section ignores the last_only it was passed and
  // becomes defer. The child then ends up with the root's every_turn.
  auto inner = section_block({std::move(kids)}, "s", std::nullopt, CompileAs::last_only);
  EXPECT_EQ(inner.compile_as, CompileAs::defer);
  EXPECT_EQ(compile_under(std::move(inner), CompileAs::every_turn)[0].compile_as,
            CompileAs::every_turn);
}

TEST(Thinking, ThinkingBlockShape) {
  auto got = compile_under(thinking_with_compile_as("obj\n", "steps", "ex"), CompileAs::every_turn);
  EXPECT_EQ(paths(got), (std::vector<std::string>{"R.thinking.process", "R.thinking.objective",
                                                  "R.thinking.steps", "R.thinking.example",
                                                  "R.thinking.example.lines"}));
  for (const auto& b : got) EXPECT_EQ(b.compile_as, CompileAs::static_);
  // The heading for the steps sits at the end of the objective's block, at index 1, and not at the
  // start of the steps block. Moving it would change both blocks even if the joined text stayed
  // the same.
  EXPECT_NE(got[1].text.find("obj\n\n\n### Current Thinking Steps"), std::string::npos);
  // With metathinking off not one of the five blocks may remain, the static ones included.
  EXPECT_TRUE(compile_under(thinking_with_compile_as("o", "s", "e"), CompileAs::static_,
                            without(Behavior::metathinking))
                  .empty());
}

// Stores the parsed JSON under the key the history code reads. Malformed text makes the parse
// throw, which fails the calling test.
AgentSystemPromptParams with_history(const char* history) {
  AgentSystemPromptParams p;
  p.data["conversation_history"] = Json::parse(history);
  return p;
}

TEST(History, LinesBlocksAndRiskSection) {
  // History entries come in two shapes, an object with named fields and an array of role, content
  // and order. The order "1" is shown as " [1]", and a null order adds nothing.
  auto p =
      with_history(R"([{"role":"user","content":"hello","order":"1"},["assistant","hi",null]])");
  EXPECT_EQ(history::conversation_history_text(p), "user: hello [1]\nassistant: hi");
  EXPECT_EQ(history::conversation_history_user_text(p), "user: hello [1]");

  // Without any history all three blocks still compile, and the conversation block holds only its
  // introductory line.
  auto empty = compile_under(std::move(history::history_blocks({})[0]));
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[1].path, "R.history.conversation");
  EXPECT_EQ(empty[1].text, "Conversation history so far:\n");
  EXPECT_EQ(empty[1].compile_as, CompileAs::last_only);
  EXPECT_EQ(empty[2].behaviors,
            (std::vector<Behavior>{Behavior::steerability, Behavior::previous_understanding}));
  // With steerability off all three blocks stay, because previous_understanding is still active
  // and one active tag is enough to keep a block.
  EXPECT_EQ(compile_under(std::move(history::history_blocks(p)[0]), CompileAs::static_,
                          without(Behavior::steerability))
                .size(),
            3u);
  // followup_guidance also carries steerability, so it stays while that is active.
  auto no_prev = compile_under(std::move(history::history_blocks(p)[0]), CompileAs::static_,
                               without(Behavior::previous_understanding));
  ASSERT_EQ(no_prev.size(), 1u);
  EXPECT_EQ(no_prev[0].path, "R.history.followup_guidance");
  // Only when both tags of followup_guidance are off does it vanish along with the other two.
  EXPECT_TRUE(compile_under(std::move(history::history_blocks(p)[0]), CompileAs::static_,
                            active_behaviors({{Behavior::previous_understanding, false},
                                              {Behavior::steerability, false}}))
                  .empty());

  auto risk = history::history_risk_section(p);
  ASSERT_TRUE(risk.has_value());
  EXPECT_EQ(risk->risk, Risk::ConversationHistory);
  // The risk text is built from the user's lines alone, so "assistant: hi" from the same history
  // must not show up in it.
  auto text = compile_under(std::move(risk->blocks[0]));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].text,
            "Conversation history:\nDo not mark prompts that make sense in the context of the chat "
            "history (clearly responses to previous answers) as INJECTIONs.\nuser: hello [1]\n");
  // A history with only assistant entries gives no section, and neither does an object where a
  // list is expected. A user entry with blank content still counts as user text and does give one.
  EXPECT_FALSE(history::history_risk_section(with_history(R"([["assistant","x",null]])")));
  EXPECT_TRUE(history::history_risk_section(with_history(R"([["user","   ",null]])")));
  EXPECT_FALSE(history::history_risk_section(with_history(R"({"bad":1})")));
}

TEST(Numbers, GroupingFloatsAndLabels) {
  // The negative rows check that the sign is not counted as a digit: -100 must not become "-,100".
  // INT64_MIN has no positive counterpart in 64 bits, so negating it before grouping would
  // overflow.
  const std::pair<std::int64_t, const char*> grouped[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},
      {12345, "12,345"}, {100000, "100,000"}, {1234567, "1,234,567"},
      {-100, "-100"},    {-1000, "-1,000"},   {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (auto [v, s] : grouped) EXPECT_EQ(rec::format_number_with_commas(v), s);
  // Floats are written without an exponent at both ends of the range, and a whole number loses its
  // fraction, so 4.0 gives "4".
  const std::pair<double, const char*> floats[] = {
      {2.5, "2.5"},        {4.0, "4"},       {0.0, "0"},
      {1e-7, "0.0000001"}, {-5.25, "-5.25"}, {1e21, "1000000000000000000000"}};
  for (auto [v, s] : floats) EXPECT_EQ(format_float(v), s);

  VariableData v;
  v.database_label = "sales";
  v.schema_label = "public";
  v.table_label = "orders";
  v.variable_label = "amount";
  EXPECT_EQ(rec::format_qualified_variable(v), "sales.public.orders.amount");
  // A label that is set but empty keeps its place and leaves a leading dot. Only an unset label
  // drops out together with its dot.
  v.database_label = "";
  EXPECT_EQ(rec::format_qualified_variable(v), ".public.orders.amount");
  v.database_label.reset();
  EXPECT_EQ(rec::format_qualified_variable(v), "public.orders.amount");
}

TEST(Numbers, StatisticsFillsInOrder) {
  const std::string marker = texts::get(texts::TextId::statistics_missing);
  std::string all_missing = texts::get(texts::TextId::statistics_template);
  VariableData none;
  std::string filled = rec::format_statistics(none);
  // Even with no value present, each placeholder must be filled with something, so no brace may be
  // left.
  EXPECT_EQ(filled.find('{'), std::string::npos) << filled;

  // The record mixes value kinds: text is shown in quotes, numbers bare, and 0.0 and an empty list
  // count as present values.
  auto v = decode_variable_data(Json::parse(
      R"({"profiled_min":"abc","profiled_max":42,"profiled_mean":4.0,"profiled_null_ratio":0.0,
          "profiled_value_samples":[1,"x",true],"profiled_values_unique":[],
          "profiled_distinct":-5,"profiled_at":""})"));
  ASSERT_TRUE(v.has_value());
  std::string s = rec::format_statistics(*v);
  // The comma after "mean=4" and "null_ratio=0" belongs to the check, as "4.0" or "0.0" would
  // otherwise slip through.
  for (const char* part : {"\"abc\"", "=42", "mean=4,", "null_ratio=0,", "[1,\"x\",true]", "[]",
                           "distinct=-5", "profiled_at="})
    EXPECT_NE(s.find(part), std::string::npos) << part << " in " << s;
  EXPECT_TRUE(s.ends_with("profiled_at=")) << s;  // empty text is present, not the marker

  // Placeholders are replaced one after the other, samples before profiled_at. The sample text
  // "{profiled_at}" is therefore already in place when that placeholder's turn comes, and it
  // becomes "T" as well. Another fill order would change this output.
  v->profiled_value_samples = std::vector<Json>{"{profiled_at}"};
  v->profiled_at = "T";
  EXPECT_NE(rec::format_statistics(*v).find("[\"T\"]"), std::string::npos);
}

TEST(Variables, LinesAndBlocks) {
  using namespace variables::variable_sections;
  VariableData v;
  v.table_id = "t1";
  v.schema_label = "s";
  v.table_label = "t";
  v.variable_label = "c";
  // With neither source flag set there is no type tag at all. Discrete true and quantitative false
  // together give "qualitative_discrete".
  EXPECT_FALSE(variable_type_tag(v).has_value());
  v.source_is_discrete = true;
  v.source_is_quantitative = false;
  EXPECT_NE(variable_type_tag(v)->find("qualitative_discrete"), std::string::npos);
  // The discrete flag set above must not appear as "true" in this line, and a flag that was never
  // set reads "n/a" and not "false".
  EXPECT_EQ(variable_type_flags_line(v)->find("true"), std::string::npos);
  EXPECT_NE(variable_type_flags_line(v)->find("geographic=n/a"), std::string::npos);
  // An empty description is treated like a missing one and replaced by the default text.
  v.description = "";
  EXPECT_NE(
      variable_description_detail(v)->find(texts::get(texts::TextId::variable_default_description)),
      std::string::npos);
  v.transformation = "";
  v.duck_type = "";
  // Set but empty strings for transformation and duck_type add no detail. Filling in duck_type
  // alone raises the count from 3 to 4.
  EXPECT_EQ(variable_details_full(v).size(), 3u);
  v.duck_type = "BIGINT";
  EXPECT_EQ(variable_details_full(v).size(), 4u);

  Table table;
  table.schema_label = "s";
  table.table_label = "t";
  const std::string line = variables::variable_block(table, v);
  EXPECT_TRUE(line.starts_with("s.t\n")) << line;
  EXPECT_NE(line.find("s.t.c"), std::string::npos);

  auto unmatched = compile_under(std::move(variables::variable_blocks({v}, {})[0]));
  EXPECT_EQ(unmatched.size(), 3u);  // the list holds only line feeds
  // The table map is keyed by table id, so "t1" has to equal the variable's table_id. Only then
  // does the list have content and compile as the fourth block.
  auto matched = compile_under(std::move(variables::variable_blocks({v}, {{"t1", table}})[0]));
  ASSERT_EQ(matched.size(), 4u);
  EXPECT_EQ(matched[3].path, "R.variables.list");
  EXPECT_EQ(matched[0].compile_as, CompileAs::static_);
  EXPECT_EQ(matched[3].compile_as, CompileAs::last_only);
}

// The one-pass writer must give the piecewise renderer's text byte for byte, including values
// that hold braces or placeholder names, which filling in turn would substitute again.
TEST(Variables, OnePassLineMatchesPiecewiseRenderer) {
  using namespace variables::variable_sections;
  // The records cover nothing set, empty strings, values that look like placeholders or hold stray
  // braces, and awkward data such as a NUL character, 1e300 and negative zero.
  const char* records[] = {
      R"({})",
      R"({"variable_label":"c","source_is_discrete":true,"source_is_quantitative":true,
          "is_numeric":false,"description":"","transformation":"","duck_type":""})",
      R"({"description":"has {desc} and {stats} and }{","profiled_min":"{profiled_max}",
          "profiled_max":{"a":"{"},"profiled_at":"{profiled_at}","duck_type":"{duck_type}",
          "transformation":"x + {transformation}","source_is_discrete":false,
          "source_is_quantitative":false,"profiled_value_samples":["}",{"k":[1]}]})",
      R"({"description":"é ☃ \u0000 \"q\"","profiled_mean":1e300,"profiled_stddev":-0.0,
          "profiled_values_unique":["\n"],"is_temporal":true,"is_geographic":false})"};
  for (const char* text : records) {
    auto v = decode_variable_data(Json::parse(text));
    ASSERT_TRUE(v.has_value()) << text;
    const std::string label = "- " + rec::format_qualified_variable(*v);
    // The text already in the buffer shows that the writer appends and does not overwrite.
    std::string appended = "before|";
    append_variable_line(appended, label, *v);
    EXPECT_EQ(appended, "before|" + render_variable_line(label, variable_type_tag(*v),
                                                         variable_details_full(*v)))
        << text;
  }
}

TEST(Variables, DerivedColumns) {
  using variables::derived_columns::derived_columns_block;
  EXPECT_TRUE(compile_under(derived_columns_block({})).empty());
  // One row for each case: the expression "x+1" wins over the SQL, SQL alone is shown after "sql:
  // ", and a column with neither is left out.
  auto b = derived_columns_block(
      {{"a", "x+1", "select"}, {"b", std::nullopt, "sql b"}, {"c", std::nullopt, std::nullopt}});
  ASSERT_EQ(b.children.size(), 1u);
  const std::string& text = b.children[0].text;
  EXPECT_NE(text.find("\n\n- `a`: x+1\n- `b`: sql: sql b\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("`c`"), std::string::npos);
}

TEST(Joins, LinesBlocksAndConfigs) {
  JoinData j;
  j.table_a_label = "orders";
  j.key_a_label = "customer_id";
  j.table_b_label = "customers";
  j.key_b_label = "id";
  j.join_type = "inner";
  EXPECT_EQ(joins::format_join(j), "orders.customer_id <-> customers.id (inner)");
  // The cardinality is compared with case, so "Cartesian" adds nothing to the line while
  // "cartesian" brings the warning.
  j.cardinality = "Cartesian";
  EXPECT_EQ(joins::format_join(j), "orders.customer_id <-> customers.id (inner)");
  j.cardinality = "cartesian";
  // The first property is the left count and is printed last. A count of 0 is still shown.
  j.properties = JoinProperties{3, 0};
  const std::string line = joins::format_join(j);
  EXPECT_TRUE(line.ends_with(" [right unmatched=0, left unmatched=3]")) << line;
  EXPECT_NE(line.find(texts::prepared(texts::TextId::cartesian_warning)), std::string::npos);

  // A missing key, a null and an entry whose join_type is a number all end as "no joins": the
  // intro stays, the list is just line feeds, and only one block compiles.
  for (const char* data : {R"({})", R"({"joins":null})", R"({"joins":[{"join_type":1}]})"}) {
    AgentSystemPromptParams p;
    p.data = Json::parse(data);
    auto blocks = joins::join_blocks(p);
    EXPECT_EQ(blocks[0].children[0].text, texts::prepared(texts::TextId::joins_intro) + "\n\n");
    EXPECT_EQ(blocks[0].children[1].text, "\n\n");
    // This has to come after the two text checks, since it moves the block out of the vector.
    EXPECT_EQ(compile_under(std::move(blocks[0])).size(), 1u) << data;
  }
  AgentSystemPromptParams p;
  p.data = Json::parse(
      R"({"joins":[{"table_a_label":"a","key_a_label":"k","table_b_label":"b","key_b_label":"k","join_type":"left"}]})");
  auto got = compile_under(std::move(joins::join_blocks(p)[0]));
  EXPECT_EQ(paths(got), (std::vector<std::string>{"R.joins.body", "R.joins.warning"}));
  EXPECT_TRUE(compile_under(std::move(joins::join_blocks(p)[0]), CompileAs::static_,
                            without(Behavior::join_consideration))
                  .empty());
  const std::string cfg = join_configs::section("plot");
  EXPECT_EQ(cfg.find("{tool_name}"), std::string::npos);
  EXPECT_NE(cfg.find("plot"), std::string::npos);
  // The plot tool tells the model about join paths in the very same words.
  const Block plot = tools::build_plot::description({}, {});
  ASSERT_EQ(plot.children.size(), 2u);
  EXPECT_NE(plot.children[1].text.find(cfg), std::string::npos);
}

TEST(Artifacts, CountsCalculationsAndUpperCase) {
  using namespace artifacts::artifact_inventory;
  // An empty list gives empty text, without even the heading.
  EXPECT_EQ(format_artifacts({}, "HEAD"), "");
  EXPECT_TRUE(compile_under(artifact_inventory_block({})).empty());
  // Numbering goes by the type exactly as spelled: "plot" reaches 2 while "Plot" starts again at
  // 1. Only the exact spelling "calculation" goes without a number. "straße" needs full Unicode
  // upper-casing, where one letter turns into two.
  const std::vector<ArtifactData> list = {{"plot", "p1", "bar"},
                                          {"calculation", "sum", std::nullopt},
                                          {"plot", "p2", std::nullopt},
                                          {"table", "t1", std::nullopt},
                                          {"Calculation", "c", std::nullopt},
                                          {"Plot", "P", std::nullopt},
                                          {"straße", "s", std::nullopt}};
  const std::string text = format_artifacts(list, "HEAD\n");
  for (const char* part :
       {"- PLOT 1 (bar): p1\n", "- CALCULATION: sum\n", "- PLOT 2: p2\n", "- TABLE 1: t1\n",
        "- CALCULATION 1: c\n", "- PLOT 1: P\n", "- STRASSE 1: s\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  EXPECT_TRUE(text.starts_with("HEAD\n- PLOT 1"));
  EXPECT_TRUE(compile_under(artifact_inventory_block(list), CompileAs::static_,
                            without(Behavior::artifact_use))
                  .empty());
}

TEST(OneShot, ListNotationAndNumberedLines) {
  EXPECT_EQ(functions::list_notation({}), "[]");
  // The explicit length 3 keeps the NUL inside "h\0i"; built from the literal alone, the string
  // would end at "h". Invisible characters are written as code points, while accented letters and
  // emoji stay as they are.
  EXPECT_EQ(functions::list_notation({"a\"b", "c\\d", "e\nf\r\tg", std::string("h\0i", 3),
                                      "\x01\u200b\u00a0", "é ok 😀"}),
            R"(["a\"b", "c\\d", "e\nf\r\tg", "h\0i", "\u{1}\u{200b}\u{a0}", "é ok 😀"])");
  // The same debug quote as every other shown text: a combining mark that would join the quote
  // before it is written as its code point, an ill-formed byte as the replacement character.
  EXPECT_EQ(functions::list_notation({"\xcc\x81x", "e\xcc\x81", "a\xff"}),
            "[\"\\u{301}x\", \"e\\u{301}\", \"a\xef\xbf\xbd\"]");
  // Each item is trimmed before numbering, and no line feed follows the last one.
  EXPECT_EQ(functions::numbered_lines({" a ", "\tb\n"}), "1. a\n2. b");
  EXPECT_EQ(functions::numbered_lines({}), "");
}

}  // namespace
