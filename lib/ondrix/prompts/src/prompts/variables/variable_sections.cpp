/*
 * Turns variable and table records into prompt text and wraps that text in named blocks.
 * variable_blocks finds the table of each variable, variable_block puts the table's label above
 * the variable's line, and append_variable_line writes that line from stored templates. The line
 * can be made in two ways: from functions that each return one piece, or by write_variable_line,
 * which appends straight to the output. Both hold the same pieces in the same order, so a change
 * to one must be made in the other. Generated columns are listed separately, by
 * derived_columns_block.
 */
#include "base/no_destructor.h"
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts::variables {
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace variable_sections {
namespace {
// Fills a copy and returns it, for the functions that hand back strings. append_around and
// append_one serve the appending route.
std::string fill(TextId id, std::string_view placeholder, std::string_view value) {
  std::string t = texts::get(id);
  replace_all(t, placeholder, value);
  return t;
}
// Entry i is filled with words[i] in write_variable_line, so both lists must keep one order: index
// 1 is {numeric} and takes is_numeric.
constexpr std::string_view FLAG_PLACEHOLDERS[] = {
    "{temporal}", "{numeric}", "{integer}", "{boolean}", "{string}", "{complex}", "{geographic}"};

// An unset flag is shown as "n/a", which keeps "not known" apart from a known false.
std::string_view flag_word(const std::optional<bool>& f) {
  if (!f) return "n/a";
  return *f ? "true" : "false";
}

// Appends text `id` with `placeholder` filled by what `write` appends: the text fill() gives.
template <class W>
void append_around(std::string& out, TextId id, std::string_view placeholder, W&& write) {
  // With the template cut in two, `write` appends between the halves, so the value needs no string
  // of its own.
  if (auto parts = split_at_placeholder(texts::stored(id), placeholder)) {
    out += parts->first;
    write(out);
    out += parts->second;
    return;
  }
  // No split, so the value is built first and filled in as a whole. `write` runs once on either
  // path and must only append to the string it is given, which is `out` on one path and this
  // buffer on the other.
  std::string value;
  write(value);
  const Fill fills[] = {{placeholder, value}};
  append_filled(out, texts::stored(id), fills);
}

// For a value that already exists as one string; append_around suits values written piece by
// piece.
void append_one(std::string& out, TextId id, std::string_view placeholder, std::string_view value) {
  const Fill fills[] = {{placeholder, value}};
  append_filled(out, texts::stored(id), fills);
}
}  // namespace

std::string variable_label_line(const VariableData& v) {
  return fill(TextId::variable_label, "{qualified}", schema::records::format_qualified_variable(v));
}

// Needs both source flags, since half a tag would mislead. Quantitative true with discrete false
// gives "quantitative_continuous".
std::optional<std::string> variable_type_tag(const VariableData& v) {
  if (!v.source_is_discrete || !v.source_is_quantitative) return std::nullopt;
  std::string word = *v.source_is_quantitative ? "quantitative" : "qualitative";
  word += '_';
  word += *v.source_is_discrete ? "discrete" : "continuous";
  return fill(TextId::variable_type_tag, "{var_type}", word);
}

// A missing and an empty description both take the default text, so the result is always set, as
// it is for the flags and the statistics.
std::optional<std::string> variable_description_detail(const VariableData& v) {
  std::string desc = v.description && !v.description->empty()
                         ? *v.description
                         : texts::get(TextId::variable_default_description);
  return fill(TextId::variable_description, "{desc}", desc);
}

std::optional<std::string> variable_type_flags_line(const VariableData& v) {
  std::string t = texts::get(TextId::variable_flags);
  replace_all(t, "{temporal}", flag_word(v.is_temporal));
  replace_all(t, "{numeric}", flag_word(v.is_numeric));
  replace_all(t, "{integer}", flag_word(v.is_integer));
  replace_all(t, "{boolean}", flag_word(v.is_boolean));
  replace_all(t, "{string}", flag_word(v.is_string));
  replace_all(t, "{complex}", flag_word(v.is_complex));
  replace_all(t, "{geographic}", flag_word(v.is_geographic));
  return t;
}

std::optional<std::string> variable_stats_detail(const VariableData& v) {
  return fill(TextId::variable_stats_detail, "{stats}", schema::records::format_statistics(v));
}

// Missing and empty are treated alike: no piece at all, rather than a label with nothing behind
// it. The duck type follows the same rule.
std::optional<std::string> variable_transformation_detail(const VariableData& v) {
  if (!v.transformation || v.transformation->empty()) return std::nullopt;
  return fill(TextId::variable_transformation, "{transformation}", *v.transformation);
}

std::optional<std::string> variable_duck_type_detail(const VariableData& v) {
  if (!v.duck_type || v.duck_type->empty()) return std::nullopt;
  return fill(TextId::variable_duck_type, "{duck_type}", *v.duck_type);
}

// Gives three to five pieces, since only the transformation and the duck type can be left out. The
// order is that of the finished line.
std::vector<std::string> variable_details_full(const VariableData& v) {
  std::vector<std::string> out;
  out.reserve(5);
  for (auto piece :
       {variable_description_detail(v), variable_type_flags_line(v), variable_stats_detail(v),
        variable_transformation_detail(v), variable_duck_type_detail(v)})
    if (piece) out.push_back(std::move(*piece));
  return out;
}

std::string render_variable_line(std::string_view label_line, std::optional<std::string> tag,
                                 std::vector<std::string> details) {
  std::string out(label_line);
  if (tag) out += *tag;
  // Without details the surrounding template is left out too, so the line ends after the label or
  // the tag.
  if (!details.empty()) {
    const std::string sep = texts::get(TextId::variable_details_separator);
    std::string joined;
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i) joined += sep;
      joined += details[i];
    }
    out += fill(TextId::variable_details, "{details}", joined);
  }
  return out;
}
namespace {
// A template so that owned records (VariableData) and viewed ones (VariableRef) share one body; it
// may use only what std::string and std::string_view have in common.
template <class V>
void write_variable_line(std::string& out, std::string_view label_line, const V& v) {
  out += label_line;
  if (v.source_is_discrete && v.source_is_quantitative)
    append_around(out, TextId::variable_type_tag, "{var_type}", [&](std::string& o) {
      o += *v.source_is_quantitative ? "quantitative" : "qualitative";
      o += '_';
      o += *v.source_is_discrete ? "discrete" : "continuous";
    });
  // The description, the flags and the statistics are always there, so the details are too.
  const std::string_view sep = texts::stored(TextId::variable_details_separator);
  append_around(out, TextId::variable_details, "{details}", [&](std::string& o) {
    // The explicit string_view gives both branches one type and passes the description on without
    // copying it.
    append_one(o, TextId::variable_description, "{desc}",
               v.description && !v.description->empty()
                   ? std::string_view(*v.description)
                   : texts::stored(TextId::variable_default_description));
    o += sep;
    const std::string_view words[] = {flag_word(v.is_temporal),  flag_word(v.is_numeric),
                                      flag_word(v.is_integer),   flag_word(v.is_boolean),
                                      flag_word(v.is_string),    flag_word(v.is_complex),
                                      flag_word(v.is_geographic)};
    // The words hold no braces, so the cut text gives what filling each in turn gives.
    static const veltrane::base::NoDestructor<SplitText> FLAGS(
        texts::stored(TextId::variable_flags), FLAG_PLACEHOLDERS);
    // If the template could not be cut as needed, the flags are filled by name instead, pairing
    // each placeholder with the word at its index.
    if (FLAGS->usable()) {
      FLAGS->write(o, [&](std::string& f, std::size_t i) { f += words[i]; });
    } else {
      Fill flags[std::size(FLAG_PLACEHOLDERS)];
      for (std::size_t i = 0; i < std::size(flags); ++i)
        flags[i] = {FLAG_PLACEHOLDERS[i], words[i]};
      append_filled(o, texts::stored(TextId::variable_flags), flags);
    }
    o += sep;
    append_around(o, TextId::variable_stats_detail, "{stats}",
                  [&](std::string& st) { schema::records::append_statistics(st, v); });
    // The separator goes in front of an optional piece and only with it, so a variable lacking
    // both pieces ends its details after the statistics, with no separator left over.
    if (v.transformation && !v.transformation->empty()) {
      o += sep;
      append_one(o, TextId::variable_transformation, "{transformation}", *v.transformation);
    }
    if (v.duck_type && !v.duck_type->empty()) {
      o += sep;
      append_one(o, TextId::variable_duck_type, "{duck_type}", *v.duck_type);
    }
  });
}
}  // namespace

// The overloads keep the template private to this file while serving both record kinds.
void append_variable_line(std::string& out, std::string_view label_line, const VariableData& v) {
  write_variable_line(out, label_line, v);
}
void append_variable_line(std::string& out, std::string_view label_line, const VariableRef& v) {
  write_variable_line(out, label_line, v);
}
}  // namespace variable_sections

// The heading line uses the labels of the table record, not the copies that the variable carries.
std::string variable_block(const Table& table, const VariableData& v) {
  using namespace variable_sections;
  std::string out =
      qualified_table_label(table.database_label, table.schema_label, table.table_label);
  out += '\n';
  append_variable_line(out, variable_label_line(v), v);
  return out;
}

std::vector<Block> variable_blocks(const std::vector<VariableData>& variables,
                                   const TablesMap& tables) {
  std::string list;
  bool first = true;
  for (const VariableData& v : variables) {
    auto it = tables.find(v.table_id);
    // A variable whose table is not in the map is dropped without an error.
    if (it == tables.end()) continue;
    // Tracks the first variable written, not the first one seen, so dropped ones leave no blank
    // line. If the first of three has no table, the list starts directly with the second.
    if (!first) list += '\n';
    first = false;
    list += variable_block(it->second, v);
  }
  // Added even when no variable was written; the list is then just these three line feeds.
  list += "\n\n\n";
  std::vector<Block> kids;
  kids.push_back(Block::make_text(texts::prepared(TextId::variables_heading) + "\n", {}, "heading")
                     .with_mode(CompileAs::static_));
  kids.push_back(
      Block::make_text(texts::prepared(TextId::variables_shape_intro) + "\n", {}, "shape_intro")
          .with_mode(CompileAs::static_));
  kids.push_back(
      Block::make_text(texts::prepared(TextId::variables_list_intro) + "\n", {}, "list_intro")
          .with_mode(CompileAs::static_));
  // Unlike the three texts before it, the list is not marked static_, as it changes with the
  // dataset.
  kids.push_back(Block::make_text(std::move(list), {}, "list"));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(kids), {}, "variables"));
  return out;
}

namespace derived_columns {
Block derived_columns_block(const std::vector<GeneratedColumn>& columns) {
  std::vector<Block> kids;
  // No columns still gives a "derived_columns" block, with one empty child and no heading.
  if (columns.empty()) {
    kids.push_back(Block::make_text("", {}, "empty"));
    return Block::make_children(std::move(kids), {}, "derived_columns");
  }
  std::vector<std::string> lines = {texts::get(TextId::derived_columns_heading),
                                    texts::get(TextId::derived_columns_intro), ""};
  for (const GeneratedColumn& c : columns) {
    // Tests presence, not content: an expression that is set but empty still wins over sql.
    if (c.expression)
      lines.push_back("- `" + c.column_label + "`: " + *c.expression);
    else if (c.sql)
      lines.push_back("- `" + c.column_label + "`: sql: " + *c.sql);
  }
  // The empty last entry makes the joined text end in a line feed. One column `m` with expression
  // a-b gives heading, intro, a blank line, "- `m`: a-b" and a final line feed.
  lines.emplace_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  kids.push_back(Block::make_text(std::move(text), {}, "list"));
  return Block::make_children(std::move(kids), {}, "derived_columns");
}
}  // namespace derived_columns

}  // namespace ondrix::prompts::variables
