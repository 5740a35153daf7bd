// Table headers and the dataset schema text (tables summary plus variables grouped by table)
// used by the dataset naming prompt.
#include <charconv>
#include <cmath>

#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts {
using texts::TextId;

namespace {
// Replaces one placeholder in a copy of the text, so the stored text stays as it was for the next
// call.
std::string fill(TextId id, std::string_view placeholder, std::string_view value) {
  std::string t = texts::get(id);
  replace_all(t, placeholder, value);
  return t;
}
std::string fill_prepared(TextId id, std::string_view placeholder, std::string_view value) {
  std::string t = texts::prepared(id);
  replace_all(t, placeholder, value);
  return t;
}
}  // namespace

namespace tables::table_sections {

std::string table_title(const Table& t) {
  return fill(TextId::table_title, "{table_label}",
              qualified_table_label(t.database_label, t.schema_label, t.table_label));
}

// nullopt means the row count is unknown. A table known to have no rows still gets its line, with
// "0".
std::optional<std::string> table_rows_info(const Table& t) {
  if (!t.total_rows) return std::nullopt;
  return fill(TextId::table_rows, "{rows}",
              schema::records::format_number_with_commas(*t.total_rows));
}

std::optional<std::string> table_size_info(const Table& t) {
  if (!t.estimated_source_bytes) return std::nullopt;
  // Two decimals of the size in GiB; std::to_chars rounds exact ties to even.
  const double gib = std::ldexp(static_cast<double>(*t.estimated_source_bytes), -30);
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, gib, std::chars_format::fixed, 2);
  // If the conversion failed, the range from `buf` to `buf` is empty and the number is left out,
  // so undefined buffer contents are never read.
  std::string size = "~" + std::string(buf, ec == std::errc() ? end : buf) + " GB";
  return fill(TextId::table_size, "{size}", size);
}

// Rows come before size, and an unknown figure is skipped, so the result has zero to two entries.
std::vector<std::string> stats_parts_user(const Table& t) {
  std::vector<std::string> out;
  if (auto r = table_rows_info(t)) out.push_back(std::move(*r));
  if (auto s = table_size_info(t)) out.push_back(std::move(*s));
  return out;
}

// Both the map and its text may be absent, and either gives nullopt, which render_table_header()
// replaces with a fallback phrase.
std::optional<std::string> table_map_text(const Table& t) {
  if (t.table_map && t.table_map->text) return *t.table_map->text;
  return std::nullopt;
}

// Builds a table's header in a fixed order: title with optional status, stats line, table map
// line, join line. The last three are appended only when they have content, so each stored text
// has to bring its own line break if it needs one.
std::string render_table_header(std::string_view title, const std::vector<std::string>& stats_parts,
                                const std::vector<std::string>& extra_parts,
                                const std::optional<std::string>& table_map,
                                std::string_view join_text) {
  // Blank parts are removed before joining; otherwise separators would stand next to each other
  // with nothing between them. If none is left, the header without a status is used.
  std::vector<std::string> kept;
  for (const auto& p : stats_parts)
    if (!trim_white_space(p).empty()) kept.push_back(p);
  const std::string joined = join_texts(kept, texts::get(TextId::table_header_separator));
  std::string out;
  if (!joined.empty()) {
    out = fill(TextId::table_status_header, "{title}", title);
    replace_all(out, "{status}", joined);
  } else {
    out = fill(TextId::table_title_header, "{title}", title);
  }
  // Tested only for an empty list; unlike `stats_parts`, the entries are joined as they come.
  if (!extra_parts.empty())
    out += fill_prepared(TextId::table_stats, "{stats}",
                         join_texts(extra_parts, texts::get(TextId::table_stats_separator)));
  // No map at all gives the fallback phrase, while a map that is present but blank gives no map
  // line. Both branches are string_view so that no temporary string is made that `map` would
  // outlive.
  std::string_view map = trim_white_space(table_map ? std::string_view(*table_map)
                                                    : std::string_view("no table map available"));
  if (!map.empty()) out += fill_prepared(TextId::table_map_line, "{table_map}", map);
  // Trimming decides only whether there is a join line; the text is inserted untrimmed.
  if (!trim_white_space(join_text).empty())
    out += fill_prepared(TextId::table_join_line, "{join_text}", join_text);
  return out;
}

namespace {
// Groups the variables by table_id, in byte order of the id and not in order of first appearance;
// within a group the input order is kept. The result holds pointers into `variables` and `tables`,
// so both must outlive it and stay unmodified.
template <class V>
std::vector<std::pair<const Table*, std::vector<const V*>>> group_refs(
    const std::vector<V>& variables, const TablesMap& tables) {
  std::map<std::string_view, std::vector<const V*>> groups;  // ordered by key bytes
  // Variables of one table mostly come together: the last group is tried before the map.
  std::string_view last_id;
  std::vector<const V*>* last = nullptr;
  for (const V& v : variables) {
    // For the ids b, b, a, b the map is searched three times, the second b reusing `last`, and the
    // groups are a: 3rd and b: 1st, 2nd, 4th. Keeping the pointer across insertions is sound
    // because std::map does not move its elements.
    if (last == nullptr || v.table_id != last_id) {
      last = &groups[v.table_id];
      last_id = v.table_id;
    }
    last->push_back(&v);
  }
  std::vector<std::pair<const Table*, std::vector<const V*>>> out;
  for (auto& [key, vars] : groups) {
    auto it = tables.find(std::string(key));
    // Variables whose table_id is not in `tables` are left out of the result without an error.
    if (it == tables.end()) continue;
    // The list can be moved out because `groups` is not used again after this loop.
    out.emplace_back(&it->second, std::move(vars));
  }
  return out;
}
}  // namespace

std::vector<std::pair<const Table*, std::vector<const VariableData*>>> group_variable_refs(
    const std::vector<VariableData>& variables, const TablesMap& tables) {
  return group_refs(variables, tables);
}
std::vector<std::pair<const Table*, std::vector<const VariableRef*>>> group_variable_refs(
    const std::vector<VariableRef>& variables, const TablesMap& tables) {
  return group_refs(variables, tables);
}

// The same groups as group_variable_refs(), but with copied tables and cloned variables in place
// of pointers. For a large schema the pointer form avoids that cost.
std::vector<std::pair<Table, std::vector<VariableData>>> group_variables_by_table(
    const std::vector<VariableData>& variables, const TablesMap& tables) {
  std::vector<std::pair<Table, std::vector<VariableData>>> out;
  for (auto& [table, vars] : group_variable_refs(variables, tables)) {
    std::vector<VariableData> copies;
    copies.reserve(vars.size());
    for (const VariableData* v : vars) copies.push_back(v->clone());
    out.emplace_back(*table, std::move(copies));
  }
  return out;
}

}  // namespace tables::table_sections

namespace formatting::schema_blocks {
using namespace tables::table_sections;

// One header per table, in the order of the map, with a blank line between them. Rows and size are
// passed as extra parts, not as status parts, so they appear in the stats line and the title
// header carries no status. The join text is empty, so no join line is written.
std::string table_summary_body(const TablesMap& tables) {
  std::vector<std::string> headers;
  for (const auto& [key, table] : tables)
    headers.push_back(render_table_header(table_title(table), {}, stats_parts_user(table),
                                          table_map_text(table), ""));
  return join_texts(headers, "\n\n");
}

// The intro is filled before the table headers, so text that comes from the tables is not searched
// for "{intro}".
std::string tables_summary_block(const TablesMap& tables) {
  std::string body = texts::prepared(TextId::tables_summary);
  replace_all(body, "{intro}", texts::prepared(TextId::tables_intro));
  replace_all(body, "{body}", table_summary_body(tables));
  return render_section("Tables", body);
}

namespace {
// Appends one group for each table that has variables; a table without any gets none, and with no
// groups at all `groups` is left unchanged. Callers use that last point to detect an empty result.
template <class V>
void append_groups(std::string& groups, const std::vector<V>& variables, const TablesMap& tables) {
  using namespace variables::variable_sections;
  // The groups, "\n\n" between each two, are written straight into one text: a schema of
  // thousands of variables comes to a megabyte that is not worth copying per group.
  const std::string group_text = texts::prepared(TextId::variables_group);
  bool first = true;
  for (const auto& [table, vars] : group_variable_refs(variables, tables)) {
    // A fresh copy each time, since the replacements use up the placeholders.
    std::string frame = group_text;
    replace_all(frame, "{header}",
                fill_prepared(TextId::variables_table_header, "{table_label}",
                              qualified_table_label(table->database_label, table->schema_label,
                                                    table->table_label)));
    // Writes to whichever text it is given, so the direct path and the fallback below produce the
    // same lines. Line breaks go between lines and not after the last one.
    auto write_lines = [&](std::string& out) {
      std::string label;
      for (const V* v : vars) {
        if (v != vars.front()) out += '\n';
        label.assign("- ");  // the buffer is kept from line to line
        schema::records::append_qualified_variable(label, *v);
        append_variable_line(out, label, *v);
      }
    };
    if (!first) groups += "\n\n";
    first = false;
    // The header is already filled in at this point, so a "{lines}" inside a table's name counts
    // too. When the frame cannot be split, the lines are built separately and put in by
    // replacement.
    if (auto parts = split_at_placeholder(frame, "{lines}")) {
      groups += parts->first;
      write_lines(groups);
      groups += parts->second;
    } else {
      std::string lines;
      write_lines(lines);
      replace_all(frame, "{lines}", lines);
      groups += frame;
    }
  }
}

// Leaves "{body}" unfilled: one caller replaces it with the groups, the other splits the text
// there.
std::string variables_section_body() {
  std::string body = texts::prepared(TextId::variables_section);
  replace_all(body, "{intro}", texts::prepared(TextId::variables_list_intro));
  return body;
}

template <class V>
std::string write_variables_block(const std::vector<V>& variables, const TablesMap& tables) {
  std::string groups;
  append_groups(groups, variables, tables);
  std::string body = variables_section_body();
  replace_all(body, "{body}", groups);
  return render_section("Variables", body);
}

// Writes the tables summary followed by the variables section. The fast path assembles the text
// from the outer pieces and lets append_groups() write in the middle; the general path fills one
// frame after another and copies the groups each time. The two have to agree to the byte.
template <class V>
std::string write_dataset_schema_block(const std::vector<V>& variables, const TablesMap& tables,
                                       bool hide_variables) {
  // With variables hidden, the result is only the tables section with a note, and `variables` is
  // not read.
  if (hide_variables) return variables_hidden_block(tables);
  std::string out = texts::prepared(TextId::dataset_schema);
  // Done before `out` is split, so the tables' own text is part of what is searched. A table map
  // that itself contains "{variables}" would then give a second placeholder, and the general path
  // takes over.
  replace_all(out, "{tables}", tables_summary_block(tables));
  // The variable groups, nearly all of the text, are written once into the finished text when
  // each frame around them holds its placeholder once, which makes filling each frame in turn
  // the same as writing the frames' two sides around the groups.
  const std::string body = variables_section_body();
  // Rebuilds by hand the section that render_section("Variables", ...) gives on the general path,
  // leaving "{body}" open. If render_section() changes how it uses the template, this must follow.
  std::string section = texts::prepared(TextId::section_template);
  replace_all(section, "{heading}", render_heading("Variables"));
  auto schema_sides = split_at_placeholder(out, "{variables}");
  auto section_sides = split_at_placeholder(section, "{body}");
  auto body_sides = split_at_placeholder(body, "{body}");
  // The frames are nested: schema outside, section within it, body innermost. The left sides are
  // therefore written in that order and the right sides in reverse.
  if (schema_sides && section_sides && body_sides) {
    std::string text;
    text += schema_sides->first;
    text += section_sides->first;
    text += body_sides->first;
    // Remembers where the groups start, so that afterwards the length shows whether
    // append_groups() wrote anything.
    const std::size_t mark = text.size();
    append_groups(text, variables, tables);
    // An empty section body gives the heading alone, which the general road below writes.
    if (text.size() > mark || !body_sides->first.empty() || !body_sides->second.empty()) {
      text += body_sides->second;
      text += section_sides->second;
      text += schema_sides->second;
      return text;
    }
  }
  // When the fast path gives up after append_groups(), its partial text is dropped. Nothing of it
  // reached `out`, so this starts from an intact frame.
  replace_all(out, "{variables}", write_variables_block(variables, tables));
  return out;
}
}  // namespace

std::string variables_block(const std::vector<VariableData>& variables, const TablesMap& tables) {
  return write_variables_block(variables, tables);
}
std::string variables_block(const std::vector<VariableRef>& variables, const TablesMap& tables) {
  return write_variables_block(variables, tables);
}

// The counterpart of tables_summary_block() for hidden variables: the same table headers under the
// same "Tables" heading, with an added note. It stands for the whole schema text, not for the
// variables section alone.
std::string variables_hidden_block(const TablesMap& tables) {
  std::string body = texts::prepared(TextId::variables_hidden);
  replace_all(body, "{intro}", texts::prepared(TextId::variables_hidden_intro));
  replace_all(body, "{body}", table_summary_body(tables));
  replace_all(body, "{note}", texts::prepared(TextId::variables_hidden_note));
  return render_section("Tables", body);
}

std::string dataset_schema_block(const std::vector<VariableData>& variables,
                                 const TablesMap& tables, bool hide_variables) {
  return write_dataset_schema_block(variables, tables, hide_variables);
}
std::string dataset_schema_block(const std::vector<VariableRef>& variables, const TablesMap& tables,
                                 bool hide_variables) {
  return write_dataset_schema_block(variables, tables, hide_variables);
}

}  // namespace formatting::schema_blocks

namespace dataset::dataset_name {
// Builds the dataset naming prompt from two text blocks, the header first and the schema text
// second, under one parent. The table count in the header is taken from the parameters and not
// counted from `tables`, so the caller has to keep the two consistent.
blocks::Prompt prompt(DatasetNamePromptParams params) {
  using blocks::Block;
  std::string header = texts::prepared(TextId::dataset_name_header);
  replace_all(header, "{language_code}", params.language_code);
  replace_all(header, "{table_count}", std::to_string(params.table_count));
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(header), {}, "header"));
  kids.push_back(Block::make_text(formatting::schema_blocks::dataset_schema_block(
                                      params.variables, params.tables, params.hide_variables),
                                  {}, "schema"));
  return blocks::Prompt{Block::make_children(std::move(kids), {}, "dataset_name")
                            .with_mode(blocks::CompileAs::last_only),
                        blocks::all_behaviors()};
}
}  // namespace dataset::dataset_name

}  // namespace ondrix::prompts
