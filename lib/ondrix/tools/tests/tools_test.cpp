/*
 * Checks the tool library from single definitions up to the rendered catalogue. Small helpers
 * build a description from blocks, compile it and hand it to tool_definition, or catch the message
 * of a refused one. Type texts are then checked through tables of input and output, and the
 * catalogue against a fixed list of rows. The last tests look at the formatted blocks by position
 * and compare the whole rendered section with golden files, which can be rewritten on request.
 */
#include "ondrix/tools/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tools_internal.h"

namespace ondrix::prompts::tools {
namespace {
using blocks::CompileAs;
using Json = nlohmann::json;

Block text(std::string_view name, std::string t, std::vector<Behavior> tags = {}) {
  return Block::make_text(std::move(t), std::move(tags), name);
}
Block tree(std::string_view name, std::vector<Block> kids) {
  return Block::make_children(std::move(kids), {}, name);
}
// The root block is named probe whatever tool name the test passes on, so the case with an empty
// tool name still gets a well formed description.
Prompt description_of(std::vector<Block> kids) {
  return tool_description_prompt(tree("probe", std::move(kids)), blocks::all_behaviors());
}
// A summary followed by a usage text is the least a description needs to be accepted. Tests append
// further blocks to get details.
std::vector<Block> two(std::string summary, std::string usage) {
  std::vector<Block> k;
  k.push_back(text("summary", std::move(summary)));
  k.push_back(text("usage", std::move(usage)));
  return k;
}
std::vector<ToolArgRecord> one_arg(std::string description) {
  return {ToolArgument{"a", "str", std::move(description)}};
}
// Returns the message so that a case can compare it as a string. A call that does not throw yields
// "(no error)", which shows up as an ordinary mismatch, while an exception of another type passes
// through and fails the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolDefinitionError& e) {
    return e.what();
  }
  return "(no error)";
}

// Blocks are assigned by position: the first is the summary, the second the usage, and the rest
// become details in order. Argument descriptions are trimmed at both ends, but the type text " str
// " keeps its blanks.
TEST(ToolDefinition, SplitsSummaryUsageAndDetailsAndTrimsAsRecorded) {
  auto kids = two("  Plots things.\n\n", "\n  Use it well.\n");
  kids.push_back(text("third", "\n third text"));
  kids.push_back(text("fourth", "fourth"));
  std::vector<ToolArgRecord> args{ToolArgument{"x", " str ", "\n  the x  \n"},
                                  ToolArgument{"", "str", "dropped? no: empty names fail"}};
  // Takes the record with the empty name out again, so x and y are the two that arrive. The record
  // for y has another type, which shows that both kinds end up as plain ToolArgument values.
  args.pop_back();
  args.push_back(TransformationSqlArgs{"y", "int None", "the y"});
  auto def = tool_definition("probe", description_of(std::move(kids)), args, {{"latency", "low"}},
                             {"probe()"});
  EXPECT_EQ(def.summary.text, "Plots things.");
  EXPECT_EQ(def.summary.segments, (std::vector<std::string>{"probe", "summary"}));
  EXPECT_EQ(def.usage.text, "Use it well.\n");  // the compiler's final line feed stays
  ASSERT_EQ(def.details.size(), 2u);
  EXPECT_EQ(def.details[0].text, "third text\n");
  EXPECT_EQ(def.details[1].segments.back(), "fourth");
  ASSERT_EQ(def.args.size(), 2u);
  EXPECT_EQ(def.args[0], (ToolArgument{"x", " str ", "the x"}));
  EXPECT_EQ(def.args[1], (ToolArgument{"y", "int None", "the y"}));
}

// Several cases break more than one rule at once, so the expected message also fixes which check
// reports first.
TEST(ToolDefinition, RuleBreaksNameTheirSubject) {
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  auto def = [](std::vector<Block> kids, std::vector<ToolArgRecord> args,
                std::vector<Annotation> ann, std::vector<ToolExample> ex) {
    // The captures are copies owned by this lambda, and mutable lets the call move them out. Each
    // built case is therefore good for one run.
    return [=]() mutable {
      tool_definition("probe", description_of(std::move(kids)), args, std::move(ann),
                      std::move(ex));
    };
  };
  std::vector<Block> summary_only;
  summary_only.push_back(text("summary", "s"));
  // A summary made only of blanks and line feeds counts as missing. When examples and annotations
  // are both empty, the message about the examples comes first.
  const std::vector<Case> cases = {
      {def(two(" \n \n  ", "usage"), {}, {{"k", "v"}}, {"e"}),
       "Tool summary is required for probe"},
      {def({}, {}, {{"k", "v"}}, {"e"}), "Tool summary is required for probe"},
      {def(summary_only, {}, {{"k", "v"}}, {"e"}), "Usage instructions are required for probe"},
      {def(two("s", "u"), one_arg(" \n\t "), {{"k", "v"}}, {"e"}),
       "Argument description is required for a"},
      {def(two("s", "u"), {}, {}, {}), "Examples are required for probe"},
      {def(two("s", "u"), {}, {}, {"e"}), "Annotations are required for probe"},
      // the description is checked before the arguments
      // (an empty summary emits nothing, so the usage text becomes the summary)
      {def(two("", "u"), one_arg(""), {{"k", "v"}}, {"e"}),
       "Usage instructions are required for probe"},
      {def(two("s", "u"), {ToolArgument{"", "str", "d"}}, {{"k", "v"}}, {"e"}),
       "Argument name is required for probe"},
      {def(two("s", "u"), {ToolArgument{"a\xff", "str", "d"}}, {{"k", "v"}}, {"e"}),
       "an argument name is not valid UTF-8 in tool probe"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.build), c.message);
  // Converting an empty list of pairs is not an error in itself; it is building a definition from
  // the empty result that is refused.
  EXPECT_TRUE(tool_annotations_from_pairs({}).empty());
  EXPECT_EQ(
      failure([] { tool_definition("", description_of(two("s", "u")), {}, {{"k", "v"}}, {"e"}); }),
      "Tool name is required");
}

// Records without a name, without a type or with a name that is not a string are skipped silently.
// Of the five records here a and b remain, and b takes its type from "type" although "arg_type" is
// present too.
TEST(ToolDefinition, JsonRecordsReadBackAsRecorded) {
  Json records = Json::parse(R"([
    {"name": "a", "arg_type": "str", "description": " first "},
    {"arg_type": "str", "description": "no name: left out"},
    {"name": "b", "type": "int", "arg_type": "str", "description": "type wins"},
    {"name": "c", "description": "no type: left out"},
    {"name": 5, "arg_type": "str", "description": "name not a string"}
  ])");
  auto def = tool_definition_from_json("probe", description_of(two("s", "u")), records,
                                       {{"k", "v"}}, {"e"});
  ASSERT_EQ(def.args.size(), 2u);
  EXPECT_EQ(def.args[0], (ToolArgument{"a", "str", "first"}));
  EXPECT_EQ(def.args[1], (ToolArgument{"b", "int", "type wins"}));

  // Takes the records by value and so copies an lvalue argument. That suits the small inputs; the
  // deep one below calls failure directly with a reference.
  auto fail_with = [](Json r) {
    return failure([&] {
      tool_definition_from_json("probe", description_of(two("s", "u")), r, {{"k", "v"}}, {"e"});
    });
  };
  // Unlike a bad name, a description that is not a string is an error: the number 3 is reported as
  // if the description were missing.
  EXPECT_EQ(fail_with(Json::parse(R"([{"name": "a", "arg_type": "str", "description": 3}])")),
            "Argument description is required for a");
  EXPECT_EQ(fail_with(Json::object()), "Argument records must be a list in tool probe");
  // Built and handed over by moves only: copying such a value would recurse as deep as it is.
  Json deep = Json::array();
  Json* inner = &deep;
  // Each round adds one array to the innermost one and steps into it. The array left behind is not
  // changed again, so the pointer stays valid. The result is 100001 arrays inside each other, far
  // beyond the limit of 64.
  for (int i = 0; i < 100000; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  Json record = Json::object();
  record["name"] = "a";
  record["arg_type"] = "str";
  record["description"] = std::move(deep);
  Json records_deep = Json::array();
  records_deep.push_back(std::move(record));
  // The description here is not a string either, yet the depth message is the one expected, so the
  // nesting check has to come before the records are read.
  EXPECT_EQ(failure([&] {
              tool_definition_from_json("probe", description_of(two("s", "u")), records_deep,
                                        {{"k", "v"}}, {"e"});
            }),
            "Argument records are nested deeper than 64 levels in tool probe");
  // The byte c3 opens a two-byte UTF-8 sequence that never gets its second byte. The value is
  // built in code because Json::parse would already reject such text.
  Json bad = Json::array({Json{{"name", "a"}, {"arg_type", "s\xc3"}, {"description", "d"}}});
  EXPECT_EQ(fail_with(bad), "the type of argument a, is not valid UTF-8 in tool probe");
}

// Repeated default notes are all removed, but a note with nothing in front of it is kept and
// merely trimmed, so the result does not become empty.
TEST(ToolText, StripDefaultSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  str  ", "str"},
      {"int (default 5)", "int"},
      {"int (default 5) (default 6)", "int"},
      {" (default 5)", "(default 5)"},
      {"\u3000str\u00a0", "str"},  // Unicode white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_default_suffix(in), out) << in;
}

// A trailing None turns into "| None" after the rest has been translated. That is why "str | None"
// gives "object | None": what remains is "str |", which is no known type. Unknown plain
// identifiers pass through, while other unreadable forms become object.
TEST(ToolText, PythonTypeForArgType) {
  // Simple names match in any letter case, but bracketed forms do not, so LIST is list[object] and
  // List[str] is object. In a braced record the field types are joined without repeats, compared
  // as whole texts: str, str and "str | None" leave str and "str | None", hence "str | str |
  // None". Commas inside brackets do not separate fields.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"str", "str"},
      {"str None", "str | None"},
      {"int None", "int | None"},
      {"dict None", "dict[str, object] | None"},
      {"list[str] None", "list[str] | None"},
      {"list[dict] None", "list[dict[str, object]] | None"},
      {"list[str None]", "list[str | None]"},
      {R"(Enum["a", "b"] None)", R"(Literal["a", "b"] | None)"},
      {R"(Enum["a", "b"])", R"(Literal["a", "b"])"},
      {R"(Literal["x"])", R"(Literal["x"])"},
      {"int (default 5)", "int"},
      {"str None (default None)", "str | None"},
      {"STRING", "str"},
      {"String", "str"},
      {"LIST", "list[object]"},
      {"Float", "float"},
      {"BOOL", "bool"},
      {"List[str]", "object"},
      {"dict[str, int]", "object"},
      {"Optional[str]", "object"},
      {"tuple[int, int]", "object"},
      {"str | None", "object | None"},
      {"SomeType", "SomeType"},
      {"_x1", "_x1"},
      {"None", "None"},
      {"", "object"},
      {"string[]", "object"},
      {"{a: int, b: str}", "dict[str, int | str]"},
      {"{a: int, b: int}", "dict[str, int]"},
      {"{}", "dict[str, object]"},
      {"{ x }", "dict[str, object]"},
      {"{a: list[int, str], b: int}", "dict[str, list[object] | int]"},
      {"list[{task: str, tool: str, warning: str None}] None",
       "list[dict[str, str | str | None]] | None"},
      {"{a: int)), b: str}", "dict[str, object]"},  // depth below zero never splits
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(python_type_for_arg_type(in), out) << in;

  // Hostile type texts: deep nesting and invalid UTF-8 give a type, never a crash.
  std::string deep;
  // Builds 200000 nested lists, about 1.2 million characters, which would exhaust the stack if
  // each level cost a call. The check covers only the first two levels and leaves open how the
  // innermost part is rendered.
  for (int i = 0; i < 200000; ++i) deep += "list[";
  deep += "str";
  for (int i = 0; i < 200000; ++i) deep += "]";
  EXPECT_TRUE(python_type_for_arg_type(deep).starts_with("list[list["));
  // The byte ff cannot occur in UTF-8. The type falls back to object here, whereas tool_definition
  // throws for invalid bytes in a record.
  EXPECT_EQ(python_type_for_arg_type("st\xffr"), "object");
}

// Arguments and examples are held as counts, so a changed wording passes this table; annotations
// are compared in full.
struct Row {
  std::string name;
  std::size_t args;
  std::vector<Annotation> annotations;
  std::size_t examples;
};

// The catalogue as the tools' callers rely on it: order, argument counts, annotations, examples.
const std::vector<Row>& expected_catalogue() {
  // Filled on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<Row> rows = [] {
    using A = std::vector<Annotation>;
    // Sets shared by several rows. Annotations are compared as ordered lists, so the order of the
    // pairs counts as much as their values.
    A conv{{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "low"}};
    A low{{"latency", "low"}, {"memory_load", "medium"}};
    A med{{"latency", "medium"}, {"memory_load", "medium"}};
    A high{{"latency", "high"}, {"memory_load", "medium"}};
    A art{{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "N/A"}};
    A sql{{"latency", "high"}, {"prompt_user", "no"}, {"memory_load", "N/A"}};
    A ends{{"latency", "low"}, {"terminal", "yes - ends the agent loop"}};
    // The rows must stand in catalogue order, because the test pairs them with the built tools by
    // index. A new tool needs its row at the matching place and a higher count in the tests that
    // expect 37.
    return std::vector<Row>{
        {"ask_questions",
         1,
         {{"latency", "user_wait"}, {"prompt_user", "yes"}, {"memory_load", "low"}},
         1},
        {"conversate", 4, conv, 3},
        {"delegate_tasks",
         1,
         {{"latency", "high"}, {"terminal", "yes - when the single assignment is write_report"}},
         1},
        {"home_message", 5, conv, 1},
        {"calculator", 1, conv, 2},
        {"delete_transformation",
         1,
         {{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "none"}},
         1},
        {"build_plot", 10, art, 4},
        {"build_spreadsheet",
         9,
         {{"latency", "medium, scales directly with number of ids"},
          {"prompt_user", "no"},
          {"memory_load", "N/A"}},
         6},
        {"manage_guidance",
         1,
         {{"latency", "low"}, {"prompt_user", "yes"}, {"memory_load", "N/A"}},
         1},
        {"quantiles", 3, low, 2},
        {"kmeans", 3, med, 2},
        {"anomaly_score", 5, med, 2},
        {"linear_forecast",
         15,
         {{"latency", "medium"}, {"prompt_user", "no"}, {"memory_load", "medium"}},
         3},
        {"pca", 3, med, 2},
        {"z_score", 2, low, 2},
        {"word_count", 2, low, 2},
        {"merge", 2, low, 2},
        {"equation", 5, low, 2},
        {"predicate", 3, low, 2},
        {"time_bin", 3, low, 2},
        {"bucket", 4, low, 4},
        {"force_cast", 2, low, 2},
        {"classify", 4, high, 2},
        {"sem_extract", 3, high, 2},
        {"sem_filter", 3, high, 2},
        {"score", 4, med, 2},
        {"log", 3, high, 2},
        {"query_tool_history", 0, conv, 1},
        {"new_joins", 1, conv, 2},
        {"write_report", 5, ends, 5},
        {"finish", 0, ends, 1},
        {"give_up",
         1,
         {{"latency", "low"}, {"terminal", "no - returns control to the delegator"}},
         2},
        {"handoff_for_analysis", 0, conv, 1},
        {"build_plot_sql", 8, sql, 2},
        {"build_spreadsheet_sql", 6, sql, 2},
        {"transformation_sql", 6, high, 2},
        {"inspect_table",
         1,
         {{"latency", "low, reads metadata only"},
          {"prompt_user", "no"},
          {"memory_load", "none, does not load table data"}},
         1},
    };
  }();
  return rows;
}

// Returns a reference into the given vector, which must outlive it. An unknown name throws and so
// fails the test instead of yielding some other tool.
const ToolDefinition& by_name(const std::vector<ToolDefinition>& all, std::string_view name) {
  for (const auto& t : all)
    if (t.name == name) return t;
  throw std::out_of_range(std::string(name));
}

TEST(Catalogue, HoldsEveryToolInOrderWithItsRecord) {
  auto all = get_all_tools({}, {}, {}, blocks::all_behaviors());
  const auto& rows = expected_catalogue();
  // Stops the test on a wrong count, since the loop below indexes the tools by row and would run
  // past the end of a shorter list.
  ASSERT_EQ(all.size(), 37u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i].name, rows[i].name);
    EXPECT_EQ(all[i].args.size(), rows[i].args);
    EXPECT_EQ(all[i].annotations, rows[i].annotations);
    EXPECT_EQ(all[i].examples.size(), rows[i].examples);
    EXPECT_EQ(all[i].summary.segments, (std::vector<std::string>{rows[i].name, "summary"}));
    EXPECT_FALSE(all[i].usage.text.empty());
    // home_message is the one tool with details: its instructions block serves as usage, and the
    // span and source rules follow as two more blocks.
    EXPECT_EQ(all[i].details.size(), rows[i].name == "home_message" ? 2u : 0u);
    for (const auto& ex : all[i].examples) EXPECT_TRUE(ex.starts_with(rows[i].name + "(")) << ex;
  }
  const auto& home = by_name(all, "home_message");
  EXPECT_EQ(home.usage.segments.back(), "instructions");
  EXPECT_EQ(home.details[0].segments.back(), "span_rules");
  EXPECT_EQ(home.details[1].segments.back(), "sources");
  EXPECT_EQ(by_name(all, "z_score").args, by_name(all, "word_count").args);
  EXPECT_EQ(by_name(all, "z_score").args, by_name(all, "force_cast").args);
  EXPECT_EQ(by_name(all, "score").args[3],
            (ToolArgument{"from_value", "str", "optional lower bound for bipolar scoring"}));
  // Pins the long type text by its length alone, so an edit that keeps 96 characters would not be
  // noticed here.
  EXPECT_EQ(by_name(all, "time_bin").args[2].arg_type.size(), 96u);
  EXPECT_EQ(by_name(all, "transformation_sql").args[4],
            (ToolArgument{"column_type", "str None", "DuckDB type name for the output column"}));
  // No tool names are given to get_all_tools, so the delegator's list reads None; format_all_tools
  // fills it later with the requested names.
  EXPECT_NE(by_name(all, "delegate_tasks").usage.text.find("can use: None."), std::string::npos);
  EXPECT_NE(by_name(all, "query_tool_history").usage.text.find("last 3 tool"), std::string::npos);
}

// Builds the catalogue with empty and with filled keyword lists and compares the two tool by tool.
// Summaries must not depend on the lists.
TEST(Catalogue, KeywordListsReachOnlyTheirTools) {
  auto plain = get_all_tools({}, {}, {}, blocks::all_behaviors());
  auto filled = get_all_tools({"eq", "gt"}, {"top"}, {"SELECT", "FROM"}, blocks::all_behaviors());
  const std::set<std::string> touched = {
      "build_plot",     "build_spreadsheet",     "linear_forecast",
      "build_plot_sql", "build_spreadsheet_sql", "transformation_sql"};
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(plain[i].name);
    // Comparing two truth values catches both directions: a listed tool that ignores its keywords
    // and an unlisted one that changes with them.
    EXPECT_EQ(plain[i].usage.text != filled[i].usage.text, touched.contains(plain[i].name));
    EXPECT_EQ(plain[i].summary, filled[i].summary);
  }
  const auto& plot = by_name(filled, "build_plot").usage.text;
  EXPECT_NE(plot.find("['eq', 'gt']"), std::string::npos);
  EXPECT_NE(plot.find("['top']"), std::string::npos);
  EXPECT_NE(plot.find("50000"), std::string::npos);
  EXPECT_NE(plot.find("a plot that uses"), std::string::npos);  // {tool_name} filled
  // Empty lists still print something: operators appear as [], reserved keywords as n/a in the SQL
  // tools.
  EXPECT_NE(by_name(plain, "build_plot").usage.text.find("operators: []."), std::string::npos);
  for (std::string_view sql_tool :
       {"build_plot_sql", "build_spreadsheet_sql", "transformation_sql", "linear_forecast"}) {
    const auto& u = by_name(filled, sql_tool).usage.text;
    // The shared SQL text must open the usage, followed by one blank line, so anything put in
    // front of it breaks this check.
    EXPECT_TRUE(u.starts_with(sql::shared_sql_instructions({"SELECT", "FROM"}) + "\n\n"));
    EXPECT_NE(u.find("Reserved keywords: SELECT, FROM."), std::string::npos);
    EXPECT_NE(by_name(plain, sql_tool).usage.text.find("Reserved keywords: n/a."),
              std::string::npos);
  }
  // Items are put in single quotes as they stand; an apostrophe inside one is not escaped.
  EXPECT_EQ(filters::op_list_text({"it's", "b"}), "['it's', 'b']");
  EXPECT_EQ(filters::op_list_text({}), "[]");
}

// Checks both ends of the filling step: each stored text contains the placeholders it declares,
// and no placeholder is left in a built summary or usage.
TEST(Catalogue, TextsCarryTheirPlaceholdersAndLeaveNoneUnfilled) {
  for (const auto& t : texts::all()) {
    std::istringstream ph{std::string(t.placeholders)};
    for (std::string p; ph >> p;)
      EXPECT_NE(t.stored.find(p), std::string_view::npos) << t.name << " lacks " << p;
  }
  auto all = get_all_tools({"eq"}, {"top"}, {"SELECT"}, blocks::all_behaviors());
  // Matches braces around lower case letters and underscores, such as {tool_name}. Texts like {}
  // or {x: int} do not match, so type notation in a usage raises no false alarm.
  const std::regex placeholder(R"(\{[a-z_]+\})");
  for (const auto& t : all) {
    EXPECT_FALSE(std::regex_search(t.usage.text, placeholder)) << t.name;
    EXPECT_FALSE(std::regex_search(t.summary.text, placeholder)) << t.name;
  }
  const auto& conv = by_name(all, "conversate").usage.text;
  EXPECT_TRUE(conv.ends_with(std::string(SOURCES_RULES) + "\n"));
  EXPECT_NE(conv.find(std::string(LABEL_SPAN_RULES) + "\n" + std::string(SOURCES_RULES)),
            std::string::npos);
  // The lengths include the closing line with its single space, so an editor that strips trailing
  // blanks makes these checks fail.
  EXPECT_EQ(LABEL_SPAN_RULES.size(), 317u);
  EXPECT_EQ(SOURCES_RULES.size(), 429u);
}

// A usage whose blocks are switched off is kept as an empty text with its behavior tag. The
// definition stays valid, while a usage that was never given is refused.
TEST(Catalogue, SwitchedOffDslGuidanceLeavesAnEmptyUsage) {
  auto active = blocks::active_behaviors({{Behavior::dsl_guidelines, false}});
  auto all = get_all_tools({}, {}, {}, active);
  ASSERT_EQ(all.size(), 37u);
  for (std::string_view name : {"conversate", "write_report"}) {
    const auto& t = by_name(all, name);
    EXPECT_EQ(t.usage.text, "");
    EXPECT_EQ(t.usage.behaviors, std::vector<Behavior>{Behavior::dsl_guidelines});
  }
  auto section = format_all_tools({"conversate", "finish"}, {}, {}, {}, active);
  auto text = blocks::compile::compile_prompt(
      Prompt{Block(section[0]).with_mode(CompileAs::hoist_latest), active});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("DSL function: conversate"), std::string::npos);
  // With an empty usage the formatter must also leave out the heading, or a bare "usage:" line
  // would remain.
  EXPECT_EQ(text->find("usage:\n\n"), std::string::npos);
  EXPECT_EQ(text->find("Sources:"), std::string::npos);
}

std::vector<std::string> child_names(const Block& b) {
  std::vector<std::string> out;
  for (const auto& c : b.children) out.push_back(c.name);
  return out;
}

// The result is one entry block around one tool block, whose six children have a fixed order. The
// checks below address them by index, so a reordering breaks them all.
TEST(ToolFormat, WritesOneToolAsAFunction) {
  auto bare = tool_definition("finish_probe", description_of(two("Ends.", "Call it.")), {},
                              {{"latency", "low"}}, {"finish_probe()"});
  auto entry = format_tool(bare);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0].name, "entry");
  const Block& tool = entry[0].children.at(0);
  EXPECT_EQ(child_names(tool), (std::vector<std::string>{"summary", "signature", "examples",
                                                         "arguments", "usage", "annotations"}));
  EXPECT_EQ(tool.children[0].text, "DSL function: finish_probe\n\nEnds.");
  EXPECT_NE(tool.children[1].text.find("finish_probe()"), std::string::npos);
  EXPECT_EQ(tool.children[3].text, "arguments:\nNone, no arguments, exactly.");
  EXPECT_EQ(tool.children[5].text, "annotations:\n- latency: low");

  auto kids = two("S", "U");
  kids.push_back(text("extra", "more"));
  auto detailed =
      tool_definition("p", description_of(std::move(kids)),
                      std::vector<ToolArgRecord>{ToolArgument{"a", "str None", "first"},
                                                 ToolArgument{"b", "{x: int}", "second"}},
                      {{"k", "v"}, {"k", "w"}}, {"p(a=1)", "p(b={})"});
  // A detail without path segments has no name of its own. It is named by its position counted
  // from one, so the second detail becomes detail_2.
  detailed.details.push_back(ToolDescription{"unnamed", {}, {}});
  auto formatted = format_tool(detailed);
  const Block& t2 = formatted[0].children[0];
  EXPECT_NE(t2.children[1].text.find("p(a: str | None, b: dict[str, int])"), std::string::npos);
  EXPECT_EQ(t2.children[2].text, "example call:\np(a=1)\np(b={})");
  EXPECT_EQ(t2.children[3].text,
            "arguments:\n  a (str | None): first\n  b (dict[str, int]): second");
  // Annotations are a list and not a map: the key k occurs twice and both values are written.
  EXPECT_EQ(t2.children[5].text, "annotations:\n- k: v\n- k: w");
  EXPECT_EQ(child_names(t2.children.at(6)),
            (std::vector<std::string>{"header", "extra", "detail_2"}));
}

TEST(ToolFormat, SectionKeepsCatalogueOrderAndRebuildsTheDelegator) {
  // A tool sits inside a block named entry, so its name is read from that block's first child; the
  // surrounding blocks give their own names.
  auto names_in = [](const std::vector<Block>& section) {
    std::vector<std::string> out;
    for (const auto& c : section[0].children)
      out.push_back(c.name == "entry" ? c.children[0].name : c.name);
    return out;
  };
  auto active = blocks::all_behaviors();
  EXPECT_EQ(names_in(format_all_tools({}, {}, {}, {}, active)),
            (std::vector<std::string>{"section", "dsl_rules", "section"}));
  // Unknown names are dropped, a repeated name is written once, and the order is that of the
  // catalogue, not of the request.
  EXPECT_EQ(names_in(format_all_tools(
                {"nothing", "inspect_table", "calculator", "calculator", "delegate_tasks"}, {}, {},
                {}, active)),
            (std::vector<std::string>{"section", "dsl_rules", "delegate_tasks", "calculator",
                                      "inspect_table", "section"}));
  auto section =
      format_all_tools({"nothing", "inspect_table", "delegate_tasks"}, {}, {}, {}, active);
  // The path leads past the opening section and dsl_rules blocks to the first tool entry, then to
  // its tool block and to the usage as fifth child. The delegator lists the names exactly as
  // requested, including the unknown one.
  const Block& usage = section[0].children[2].children[0].children[4];
  EXPECT_NE(usage.text.find("can use: nothing, inspect_table, delegate_tasks."), std::string::npos);

  auto summaries = format_tool_summaries({"finish", "ask_questions", "zzz"}, {}, {}, {}, active);
  const Block& list = summaries[0].children.at(0).children.at(0);
  EXPECT_EQ(list.name, "list");
  auto all = get_all_tools({}, {}, {}, active);
  EXPECT_NE(list.text.find("- ask_questions: " + by_name(all, "ask_questions").summary.text +
                           "\n- finish: " + by_name(all, "finish").summary.text),
            std::string::npos);
  auto none = format_tool_summaries({}, {}, {}, {}, active);
  EXPECT_TRUE(none[0].children[0].children[0].text.ends_with("\nNone."));
}

TEST(MapTools, DescribeTheirSingleTool) {
  // Both tuples must deduce to the same type, or the braced list would not compile.
  for (auto [name, desc, args, first, last] :
       {std::tuple{"table_map", table_map::description(), table_map::args(), "table_label",
                   "assumptions"},
        std::tuple{"dataset_map", dataset_map::description(), dataset_map::args(), "summary",
                   "join_risks"}}) {
    // The name is a plain character pointer, so it is turned into a string first; comparing it
    // directly would compare addresses.
    auto examples =
        std::string(name) == "table_map" ? table_map::examples() : dataset_map::examples();
    auto def = map_tool_definition(name, desc, args, examples, blocks::active_behaviors({}));
    EXPECT_EQ(def.args.front().name, first);
    EXPECT_EQ(def.args.back().name, last);
    EXPECT_EQ(def.examples.size(), 1u);
    EXPECT_TRUE(def.details.empty());
    EXPECT_EQ(def.annotations,
              (std::vector<Annotation>{
                  {"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "low"}}));
  }
  EXPECT_EQ(dataset_map::args()[1].arg_type, "list[{table_label: str, bullets: list[str]}]");
}

// One line per compiled block (path, mode, tags), then the compiled text.
std::string outline_and_text(const Prompt& p) {
  // A failed compile is returned as text, so it appears as a mismatch with the golden file. Modes
  // are written as numbers, which means that renumbering CompileAs changes the golden files too.
  auto compiled = blocks::compile::compiled_blocks(p);
  if (!compiled) return "error: " + compiled.error().debug_string();
  std::string lines, text;
  for (const auto& b : *compiled) {
    lines += b.path + " | " + std::to_string(static_cast<int>(b.compile_as)) + " |";
    for (Behavior t : b.behaviors) lines += " " + std::string(blocks::behavior_name(t));
    lines += "\n";
    text += b.text;
  }
  return lines + "=== text\n" + text;
}

// Golden text of the whole tools section and summary list, each built twice. The catalogue
// tags nothing but the DSL guidance, so switching every behaviour off equals switching that one.
TEST(ToolGolden, WholeSectionIsStable) {
  namespace fs = std::filesystem;
  // When the variable is set, each golden file is rewritten before it is read back, so that run
  // accepts the current output.
  const bool update = std::getenv("PROMPTS_UPDATE_GOLDEN") != nullptr;
  std::vector<std::string> every;
  for (const auto& t : get_all_tools({}, {}, {}, blocks::all_behaviors())) every.push_back(t.name);
  blocks::BehaviorSwitches all_off;
  for (Behavior b : blocks::all_behaviors()) all_off[b] = false;
  // Puts the tools section and the summaries under one root. Only the section gets keyword lists.
  auto render = [&](const blocks::BehaviorSwitches& switches) {
    auto active = blocks::active_behaviors(switches);
    std::vector<Block> kids = format_all_tools(every, {"eq", "neq", "in"}, {"top", "bottom"},
                                               {"SELECT", "ORDER"}, active);
    for (Block& b : format_tool_summaries(every, {}, {}, {}, active)) kids.push_back(std::move(b));
    return outline_and_text(Prompt{
        Block::make_children(std::move(kids), {}, "catalogue").with_mode(CompileAs::hoist_latest),
        active});
  };
  EXPECT_EQ(render({{Behavior::dsl_guidelines, false}}), render(all_off));
  for (const auto& [label, switches] :
       std::vector<std::pair<std::string, blocks::BehaviorSwitches>>{{"all_behaviors", {}},
                                                                     {"no_behaviors", all_off}}) {
    std::string first = render(switches);
    EXPECT_EQ(first, render(switches)) << label;
    fs::path golden = fs::path(TOOLS_GOLDEN_DIR) / ("tool_section__" + label + ".txt");
    // The stream is a temporary that closes at the end of this statement, so the read below sees
    // the complete file. Binary mode keeps line ends unchanged on every platform.
    if (update) std::ofstream(golden, std::ios::binary) << first;
    std::ifstream g(golden, std::ios::binary);
    ASSERT_TRUE(g.good()) << "missing " << golden;
    std::stringstream want;
    want << g.rdbuf();
    EXPECT_EQ(first, want.str()) << label;
  }
}

}  // namespace
}  // namespace ondrix::prompts::tools
