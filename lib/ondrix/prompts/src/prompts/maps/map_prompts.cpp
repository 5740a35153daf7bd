// The prompts that ask a model to write a table map or a dataset map, the stored dataset map in
// agent prompts, and the user-edited maps handed to the prompt-injection check.
#include "ondrix/blocks/texts.h"
#include "ondrix/tools/tools.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace {

// Shared by both map prompts. The three texts are fetched by id and take no values from the
// params, which is why the block can be marked static_.
Block thinking_frame(TextId objective, TextId steps, TextId example) {
  return thinking_with_compile_as(texts::prepared(objective), texts::prepared(steps),
                                  texts::prepared(example))
      .with_mode(CompileAs::static_);
}

// Task, the one tool with its section, the thinking frame and the schema, under `root`.
blocks::Prompt map_prompt(std::string_view root, std::string task, tools::ToolDefinition tool,
                          Block thinking, std::string schema, const std::vector<Behavior>& active) {
  // The order of the pushes is the order of the children in the prompt: task, tool section,
  // thinking frame, schema.
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(task), {}, "task"));
  for (Block& b : tools::format_tool_section(tools::format_tool(tool)))
    kids.push_back(std::move(b));
  kids.push_back(std::move(thinking));
  kids.push_back(Block::make_text(std::move(schema), {}, "schema"));
  // Only the root gets hoist_latest here. A child keeps the mode it came with, such as static_ on
  // the thinking frame. `active` is copied, so the caller's list stays usable.
  return blocks::Prompt{
      Block::make_children(std::move(kids), {}, root).with_mode(CompileAs::hoist_latest), active};
}

// Returns a pointer into `v`, so it holds only while `v` is alive and unchanged. A non-object and
// a missing key both give nullptr, but a key whose value is JSON null gives a valid pointer, so
// callers must still check the type.
const Json* member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Returned by its own function so the frame can also be used apart from prompt() below.
Block table_map_thinking_process_block() {
  return thinking_frame(TextId::table_map_thinking_objective, TextId::table_map_thinking_steps,
                        TextId::table_map_thinking_example);
}

Block dataset_map_thinking_process_block() {
  return thinking_frame(TextId::dataset_map_thinking_objective, TextId::dataset_map_thinking_steps,
                        TextId::dataset_map_thinking_example);
}

namespace tables::table_map {

// Builds the schema and task texts from the params, then leaves the layout to map_prompt, which
// the dataset map prompt shares.
blocks::Prompt prompt(TableMapPromptParams params) {
  auto active = blocks::active_behaviors(params.behaviors);
  std::string schema = formatting::schema_blocks::dataset_schema_block(
      params.variables, params.tables, params.hide_variables);
  // A fresh copy of the task text: the replacements below edit it in place, and map_prompt then
  // takes it over.
  std::string task = texts::prepared(TextId::table_map_task);
  replace_all(task, "{dataset_name}", params.dataset_name);
  replace_all(
      task, "{table_label}",
      qualified_table_label(params.database_label, params.schema_label, params.table_label));
  // The same `active` list goes to the tool definition and to the prompt, so both are built for
  // the same behaviors.
  auto tool =
      tools::map_tool_definition("table_map", tools::table_map::description(),
                                 tools::table_map::args(), tools::table_map::examples(), active);
  return map_prompt("table_map", std::move(task), std::move(tool),
                    table_map_thinking_process_block(), std::move(schema), active);
}

// Gives a section only when at least one table has a map that is marked as user modified and is
// not blank. Other tables are skipped without a trace in the text.
std::optional<RiskSection> table_map_risk_section(const AgentSystemPromptParams& params) {
  TablesMap tables;
  if (const Json* t = member(params.data, "tables"))
    tables = decode_tables_map(*t).value_or(TablesMap{});
  std::vector<std::string> lines;
  for (const auto& [key, table] : tables) {
    // Both levels are optional: a table may have no map, and a map may have no text. The tests
    // must come before the dereferences below.
    if (!table.table_map || !table.table_map->user_modified) continue;
    if (!table.table_map->text) continue;
    // A view into the string owned by `tables`, so it must be copied before `tables` goes away.
    std::string_view text = trim_white_space(*table.table_map->text);
    if (text.empty()) continue;
    // Two edited maps labelled A and B with texts "x" and "y" end up as "A:\nx\n\nB:\ny" after the
    // join below.
    lines.push_back(
        qualified_table_label(table.database_label, table.schema_label, table.table_label) + ":\n" +
        std::string(text));
  }
  auto block = titled_text_block("Table maps", join_texts(lines, "\n\n"));
  if (!block) return std::nullopt;
  RiskSection section;
  section.blocks.push_back(std::move(*block));
  // risk_sections uses this value as the slot index, so it must match the kind of text in the
  // blocks.
  section.risk = Risk::TableMap;
  return section;
}

}  // namespace tables::table_map

namespace dataset {

namespace dataset_map {
// Follows the same steps as the table map prompt, with a table count in the task where that one
// has a table label.
blocks::Prompt prompt(DatasetMapPromptParams params) {
  auto active = blocks::active_behaviors(params.behaviors);
  std::string schema = formatting::schema_blocks::dataset_schema_block(
      params.variables, params.tables, params.hide_variables);
  std::string task = texts::prepared(TextId::dataset_map_task);
  replace_all(task, "{dataset_name}", params.dataset_name);
  // The count is the one the params carry; it is not derived from params.tables.
  replace_all(task, "{table_count}", std::to_string(params.table_count));
  auto tool = tools::map_tool_definition("dataset_map", tools::dataset_map::description(),
                                         tools::dataset_map::args(), tools::dataset_map::examples(),
                                         active);
  return map_prompt("dataset_map", std::move(task), std::move(tool),
                    dataset_map_thinking_process_block(), std::move(schema), active);
}
}  // namespace dataset_map

namespace dataset_maps {
// Each guidance text carries its own behavior tag, so the two can be selected independently. The
// parent has no tag.
Block dataset_maps_block() {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::dataset_maps_guidance),
                                  {Behavior::data_quality_checking}, "guidance")
                     .with_mode(CompileAs::static_));
  kids.push_back(Block::make_text(texts::prepared(TextId::dataset_maps_grain_guidance),
                                  {Behavior::grain_consideration}, "grain_guidance")
                     .with_mode(CompileAs::static_));
  return Block::make_children(std::move(kids), {}, "dataset_maps");
}
}  // namespace dataset_maps

namespace dataset_map_blocks {

// Returns an empty string when the map is missing, its text is not a string, or the text is only
// white space, so callers need just one empty() test. A stored "  a\n" comes back as "a".
std::string dataset_map_text(const AgentSystemPromptParams& params) {
  const Json* text = nullptr;
  if (const Json* map = member(params.data, "dataset_map")) text = member(*map, "text");
  if (text == nullptr || !text->is_string()) return {};
  return std::string(trim_white_space(text->get_ref<const std::string&>()));
}

// Builds dataset > map > heading, content, trailing_space, with the same tags on all three leaves.
// The content is not static_ because it comes from the params. The heading is there even when the
// content is empty, so a caller that wants nothing for an empty map must test for that first.
std::vector<Block> dataset_map_blocks(const AgentSystemPromptParams& params) {
  const std::vector<Behavior> tags{Behavior::join_consideration, Behavior::grain_consideration};
  std::vector<Block> leaves;
  leaves.push_back(Block::make_text(texts::prepared(TextId::dataset_map_heading), tags, "heading")
                       .with_mode(CompileAs::static_));
  leaves.push_back(Block::make_text(dataset_map_text(params), tags, "content"));
  leaves.push_back(Block::make_text("\n\n", tags, "trailing_space").with_mode(CompileAs::static_));
  std::vector<Block> map;
  map.push_back(Block::make_children(std::move(leaves), {}, "map"));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(map), {}, "dataset"));
  return out;
}

// The counterpart of table_map_risk_section for the single dataset map, read straight from the
// JSON instead of from a decoded record.
std::optional<RiskSection> dataset_map_risk_section(const AgentSystemPromptParams& params) {
  const Json* edited = nullptr;
  if (const Json* map = member(params.data, "dataset_map")) edited = member(*map, "user_modified");
  // Only a JSON true counts as edited; a missing value, null, 1 or "true" does not. The type test
  // comes first because get<bool> needs a boolean.
  if (edited == nullptr || !edited->is_boolean() || !edited->get<bool>()) return std::nullopt;
  // Needed because dataset_map_blocks would still return the heading and the trailing space for a
  // blank map.
  if (dataset_map_text(params).empty()) return std::nullopt;
  RiskSection section;
  section.blocks = dataset_map_blocks(params);
  section.risk = Risk::DatasetMap;
  return section;
}

}  // namespace dataset_map_blocks
}  // namespace dataset
}  // namespace ondrix::prompts
