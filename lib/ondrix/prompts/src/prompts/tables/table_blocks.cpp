// The rest of the table pieces (size tier, locality, partition ranges, the full stats list and
// the table section), the agents' table list, and the inspected-table result with the blocks
// that the agent prompts build from it.
#include <deque>
#include <map>

#include "dispatch_internal.h"
#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using blocks::Behavior;
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace {
std::string filled(TextId id,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values,
                   bool prepared) {
  std::string t = prepared ? texts::prepared(id) : texts::get(id);
  for (auto [placeholder, value] : values) replace_all(t, placeholder, value);
  return t;
}
}  // namespace

namespace tables::table_sections {

std::optional<std::string> table_size_tier_info(const Table& t) {
  if (!t.size_tier) return std::nullopt;
  return filled(TextId::table_size_tier, {{"{tier}", *t.size_tier}}, false);
}

std::optional<std::string> table_locality_info(const Table& t) {
  if (!t.is_local) return std::nullopt;
  return filled(TextId::table_locality, {{"{locality}", *t.is_local ? "local" : "remote"}}, false);
}

std::optional<std::string> table_partition_ranges(const Table& t) {
  if (!t.partitions_available || t.partitions_available->empty()) return std::nullopt;
  std::vector<std::string> lines;
  // PartitionRanges is an ordered map: its keys come in byte order.
  for (const auto& [key, range] : *t.partitions_available) {
    auto dot = key.rfind('.');
    std::string_view name =
        dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dot + 1);
    if (!range.min && !range.max)
      lines.emplace_back(name);
    else if (!range.min)
      lines.push_back(
          filled(TextId::partition_max, {{"{name}", name}, {"{max}", *range.max}}, false));
    else if (!range.max)
      lines.push_back(
          filled(TextId::partition_min, {{"{name}", name}, {"{min}", *range.min}}, false));
    else
      lines.push_back(filled(TextId::partition_range,
                             {{"{name}", name}, {"{min}", *range.min}, {"{max}", *range.max}},
                             false));
  }
  return filled(TextId::partition_line,
                {{"{ranges}", join_texts(lines, texts::get(TextId::partition_separator))}}, false);
}

std::vector<std::string> stats_parts_full(const Table& t) {
  std::vector<std::string> out = stats_parts_user(t);
  if (auto s = table_size_tier_info(t)) out.push_back(std::move(*s));
  if (auto s = table_locality_info(t)) out.push_back(std::move(*s));
  return out;
}

std::string render_table_section(std::string_view header,
                                 const std::optional<std::string>& note_line,
                                 std::string_view body) {
  if (note_line && !note_line->empty())
    return filled(TextId::table_section_noted,
                  {{"{header}", header}, {"{note_line}", *note_line}, {"{body}", body}}, false);
  return filled(TextId::table_section_plain, {{"{header}", header}, {"{body}", body}}, false);
}

}  // namespace tables::table_sections

namespace tables {
using namespace table_sections;

std::string table_block_name(const Table& table, std::string_view map_key) {
  if (!table.table_id.empty()) return table.table_id;
  if (!map_key.empty()) return std::string(map_key);
  return "table";
}

Block table_block(const Table& table, const std::vector<VariableData>& variables,
                  std::string_view map_key) {
  std::vector<Block> kids;
  kids.push_back(Block::make_text(table_title(table) + "\n", {}, "title"));
  kids.push_back(Block::make_text(join_texts(stats_parts_full(table), " ") + "\n", {}, "stats"));
  if (auto ranges = table_partition_ranges(table))
    kids.push_back(Block::make_text(*ranges + "\n", {}, "partition_ranges"));
  kids.push_back(
      Block::make_text("table_map:\n" + table_map_text(table).value_or("") + "\n", {}, "map"));
  std::vector<std::string> joins;
  if (table.related_joins)
    for (const JoinData& j : *table.related_joins) joins.push_back(joins::format_join(j));
  kids.push_back(
      Block::make_text(texts::prepared(TextId::table_joins_intro) + join_texts(joins, "\n") + "\n",
                       {Behavior::join_consideration}, "joins"));
  std::size_t count = 0;
  for (const VariableData& v : variables)
    if (v.table_id == table.table_id) ++count;
  kids.push_back(Block::make_text(
      filled(TextId::table_variables_count, {{"{count}", std::to_string(count)}}, true), {},
      "variables_count"));
  return Block::make_children(std::move(kids), {}, table_block_name(table, map_key));
}

std::vector<Block> table_blocks(const std::vector<VariableData>& variables,
                                const TablesMap& tables) {
  std::vector<Block> head;
  head.push_back(Block::make_text(texts::prepared(TextId::tables_heading), {}, "heading")
                     .with_mode(CompileAs::static_));
  head.push_back(Block::make_text(texts::prepared(TextId::tables_intro) + "\n", {}, "intro")
                     .with_mode(CompileAs::static_));
  std::vector<Block> each;
  for (const auto& [key, table] : tables) each.push_back(table_block(table, variables, key));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(head), {}, "tables"));
  out.push_back(Block::make_children(std::move(each), {}, "table"));
  return out;
}

// ---- the inspected table result ----

namespace table_result {
namespace {
constexpr std::size_t VARIABLES_TEXT_LIMIT = 10000;  // Unicode scalar values

// The first `limit` scalar values of `text` and "...", or the text itself when it is no longer.
std::string limit_scalars(std::string text, std::size_t limit) {
  if (scalar_count(text) <= limit) return text;
  text.resize(scalar_prefix_bytes(text, limit));
  text += "...";
  return text;
}

// The table id a variable record names, read without decoding the rest of it; nothing when the
// record could not decode at all. Only records that decode later are rendered, so this needs to
// agree with the full decoder for those alone. A text id is viewed in place; a number's decimal
// text is kept in `made`.
std::optional<std::string_view> raw_table_id(const Json& v, std::deque<std::string>& made) {
  const Json* id = nullptr;
  if (v.is_object()) {
    auto it = v.find("table_id");
    if (it == v.end()) return std::string_view();
    id = &*it;
  } else if (v.is_array()) {
    if (v.size() < 3) return std::string_view();
    id = &v[2];
  } else {
    return std::nullopt;
  }
  if (id->is_string()) return std::string_view(id->get_ref<const std::string&>());
  auto d = deserialize_string_or_number(*id);
  if (!d) return std::nullopt;
  return std::string_view(made.emplace_back(std::move(*d)));
}

// Variable records grouped by their tables' keys in byte order, as group_variable_refs groups
// decoded ones; a record is decoded only when its table's section is rendered, because the text
// cap leaves most sections of a wide table out. The keys view the records or `made`.
std::map<std::string_view, std::vector<const Json*>> group_raw_variables(
    std::span<const Json> all, std::deque<std::string>& made) {
  std::map<std::string_view, std::vector<const Json*>> groups;
  // Records of one table mostly come together: the last group is tried before the map.
  std::string_view last_id;
  std::vector<const Json*>* last = nullptr;
  for (const Json& v : all) {
    auto id = raw_table_id(v, made);
    if (!id) continue;
    if (last == nullptr || *id != last_id) {
      last = &groups[*id];
      last_id = *id;
    }
    last->push_back(&v);
  }
  return groups;
}
}  // namespace

Block format_table_result(TableResultPromptParams params) {
  TablesMap tables = decode_tables_map(params.tables).value_or(TablesMap{});

  std::string text;
  for (auto [id, sep] : std::initializer_list<std::pair<TextId, std::string_view>>{
           {TextId::result_transformation_guidance, "\n"},
           {TextId::result_usage_note, "\n"},
           {TextId::result_important_notes_heading, "\n"},
           {TextId::result_query_bounds, "\n"},
           {TextId::result_guidance_reminder, "\n\n"},
           {TextId::result_text_a, "\n"},
           {TextId::variables_shape_intro, "\n"},
           {TextId::result_text_b, "\n"}}) {
    text += texts::prepared(id);
    text += sep;
  }
  // Sections past the cap would be cut away whole, so they are not rendered at all.
  std::size_t scalars = scalar_count(text);
  bool first = true;
  std::deque<std::string> made_ids;
  for (const auto& [table_id, records] : group_raw_variables(params.variables, made_ids)) {
    if (scalars > VARIABLES_TEXT_LIMIT) break;
    auto found = tables.find(std::string(table_id));
    if (found == tables.end()) continue;
    const Table* table = &found->second;
    std::string header = render_table_header(table_title(*table), {}, stats_parts_full(*table),
                                             table_map_text(*table), "");
    // The header comes before the lines in the section, so once the text so far, the header and
    // the lines pass the cap, the rest of this table's lines would only be cut away: they are
    // neither decoded nor written, and the text still passes the cap, so it is cut at the same
    // place as the whole one would be.
    const std::size_t before_lines = scalars + scalar_count(header);
    std::string lines;
    std::size_t line_scalars = 0;
    bool any = false;
    for (const Json* r : records) {
      if (before_lines + line_scalars > VARIABLES_TEXT_LIMIT) break;
      auto v = decode_variable_data(*r);
      if (!v) continue;
      const std::size_t start = lines.size();
      if (any) lines += '\n';
      any = true;
      variables::variable_sections::append_variable_line(
          lines, "- " + schema::records::format_qualified_variable(*v), *v);
      line_scalars += scalar_count(std::string_view(lines).substr(start));
    }
    if (!any) continue;
    std::string section = render_table_section(header, table_partition_ranges(*table), lines);
    if (!first) section.insert(0, "\n\n");
    first = false;
    scalars += scalar_count(section);
    text += section;
  }
  text = limit_scalars(std::move(text), VARIABLES_TEXT_LIMIT);

  std::string header = texts::prepared(TextId::result_header);
  replace_all(header, "{status}", params.status);
  replace_all(
      header, "{table_label}",
      qualified_table_label(params.database_label, params.schema_label, params.table_label));
  replace_all(header, "{variable_count}", std::to_string(params.variable_count));
  replace_all(header, "{row_count}", std::to_string(params.row_count));

  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(header) + "\n", {}, "header"));
  kids.push_back(Block::make_text(std::move(text) + "\n\n", {}, "variables"));
  kids.push_back(Block::make_text(
      filled(TextId::result_discovered_joins,
             {{"{discovered_join_configs}", params.discovered_join_configs}}, false) +
          "\n\n",
      {}, "discovered_joins"));
  kids.push_back(
      Block::make_text(filled(TextId::result_potential_joins,
                              {{"{potential_joins}", params.potential_join_configs}}, false) +
                           "\n\n",
                       {}, "potential_joins"));
  kids.push_back(Block::make_text(texts::get(TextId::result_heuristics), {}, "heuristics")
                     .with_mode(CompileAs::static_));
  return Block::make_children(std::move(kids), {}, "table_result");
}
}  // namespace table_result

namespace inspect_table_result {
blocks::Prompt prompt(TableResultPromptParams params) {
  return blocks::Prompt{
      table_result::format_table_result(std::move(params)).with_mode(CompileAs::last_only),
      blocks::all_behaviors()};
}
}  // namespace inspect_table_result

namespace important_notes {
std::vector<Block> important_notes_blocks(const AgentSystemPromptParams& params) {
  bool inspect =
      params.hide_variables &&
      std::ranges::find(params.allowed_tools, "inspect_table") != params.allowed_tools.end();
  auto line = [](TextId id, std::string_view name) {
    return Block::make_text(texts::prepared(id) + "\n", {}, name).with_mode(CompileAs::static_);
  };
  std::vector<Block> kids;
  kids.push_back(line(TextId::result_important_notes_heading, "heading"));
  kids.push_back(line(TextId::result_transformation_guidance, "transformation_guidance"));
  kids.push_back(line(TextId::result_usage_note, "usage_note"));
  kids.push_back(line(TextId::result_query_bounds, "query_bounds"));
  kids.push_back(line(TextId::result_guidance_reminder, "guidance_reminder"));
  kids.push_back(line(TextId::user_voice, "user_voice"));
  kids.push_back(Block::make_text(inspect ? texts::prepared(TextId::inspect_note) + "\n" : "", {},
                                  "inspect_note"));
  kids.push_back(Block::make_text("\n\n", {}, "trailing_space").with_mode(CompileAs::static_));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(kids), {}, "important_notes"));
  return out;
}
}  // namespace important_notes

namespace inspected_tables {
namespace {
const std::string* text_member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}
}  // namespace

Block inspected_tables_block(const std::vector<Json>& inspected) {
  std::vector<Block> kids;
  if (inspected.empty()) {
    kids.push_back(Block::make_text("", {}, "empty"));
    return Block::make_children(std::move(kids), {}, "inspected_tables");
  }
  std::vector<std::string> lines{texts::get(TextId::inspected_tables_first),
                                 texts::get(TextId::inspected_tables_second), ""};
  for (const Json& t : inspected) {
    const std::string* table = text_member(t, "table_label");
    const std::string* schema = text_member(t, "schema_label");
    // An entry that cannot be labelled is left out: one bad record must not hide the others.
    if (table == nullptr || schema == nullptr) continue;
    const std::string* database = text_member(t, "database_label");
    std::string label = qualified_table_label(
        database ? std::optional<std::string>(*database) : std::nullopt, *schema, *table);
    lines.push_back(label + ":");
    auto vars = t.find("variables");
    if (vars != t.end() && vars->is_array()) {
      for (const Json& v : *vars)
        if (const std::string* name = text_member(v, "variable_label"))
          lines.push_back("  - " + label + "." + *name);
    } else {
      lines.push_back(texts::get(TextId::inspected_missing_variables));
    }
  }
  kids.push_back(Block::make_text(join_texts(lines, "\n"), {}, "list"));
  return Block::make_children(std::move(kids), {}, "inspected_tables");
}
}  // namespace inspected_tables

}  // namespace tables
}  // namespace ondrix::prompts
