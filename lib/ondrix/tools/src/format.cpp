// The catalogue as the agents read it: one tool as the documentation of a Python-like function,
// the tools section around the allowed tools, and the one-line summary list.
#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "ondrix/blocks/fixed_guidance.h"
#include "ondrix/blocks/text.h"
#include "tools_internal.h"

namespace ondrix::prompts::tools {
using texts::ToolTextId;

// Turns the catalogue specs into tool definitions, and those definitions into nested prompt
// blocks. Every call builds fresh definitions in catalogue order; the full section and the short
// summary both start from that list and narrow it to the allowed names with select. For the full
// section, each tool then passes through format_tool, which rewrites argument types as Python
// types, and format_tool_section puts the rules and footer around the results. The functions here
// keep no state between calls, so changed keywords or behaviors take effect on the next call.
std::vector<ToolDefinition> get_all_tools(const std::vector<std::string>& filter_op_values,
                                          const std::vector<std::string>& extreme_op_values,
                                          const std::vector<std::string>& duckdb_reserved_keywords,
                                          const std::vector<Behavior>& behaviors) {
  const Keywords k{filter_op_values, extreme_op_values, duckdb_reserved_keywords};
  std::vector<ToolDefinition> out;
  out.reserve(catalogue_specs().size());
  for (const ToolSpec& spec : catalogue_specs()) {
    Prompt description = tool_description_prompt(spec.description(k), behaviors);
    std::vector<ToolArgRecord> args = spec.args();
    out.push_back(tool_definition(spec.name, std::move(description), args,
                                  tool_annotations_from_pairs(spec.annotations), spec.examples()));
  }
  return out;
}

namespace {

using veltrane::base::ascii_iequals;

// ASCII letters, digits and underscore only, and no leading digit: "_x1" passes while "1x", "a.b"
// and the empty text fail. The first character needs its own test because the scan over the whole
// text accepts digits anywhere.
bool is_identifier(std::string_view t) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (t.empty() || !alpha(t[0])) return false;
  return std::ranges::all_of(t, [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Type texts come from code, but a hostile one must not exhaust the stack: past this nesting
// the inner type is written as "object".
constexpr int MAX_TYPE_DEPTH = 64;

// Declared ahead because python_type and record_type call each other for nested types.
std::string python_type(std::string_view arg_type, int depth);

// Reduces the inside of a braced record to a dict whose value type is the union of its field
// types; field names are dropped. For example "a: int, b: list[str], c: int" gives "dict[str, int
// | list[str]]", with types in order of first appearance and the repeated int written once.
std::string record_type(std::string_view inner, int depth) {
  inner = trim_white_space(inner);
  if (inner.empty()) return "dict[str, object]";
  std::vector<std::string> results;
  auto take_piece = [&](std::string_view piece) {
    piece = trim_white_space(piece);
    if (piece.empty()) return;
    // The first colon ends the field name, so colons inside a nested record stay with the type. A
    // piece without a colon adds nothing to the union.
    auto colon = piece.find(':');
    if (colon == std::string_view::npos) return;
    std::string t = python_type(trim_white_space(piece.substr(colon + 1)), depth + 1);
    if (std::ranges::find(results, t) == results.end()) results.push_back(std::move(t));
  };
  // Only a comma outside all brackets ends a field. In "a: {x: int, y: str}, b: int" the first
  // comma is at level 1 and stays in the piece for a, while the second is at level 0 and splits.
  long level = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '(' || c == '[' || c == '{')
      ++level;
    else if (c == ')' || c == ']' || c == '}')
      --level;
    else if (c == ',' && level == 0) {
      take_piece(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last field has no comma after it, so it is taken here; after a trailing comma this piece
  // is empty and is ignored.
  take_piece(inner.substr(start));
  if (results.empty()) return "dict[str, object]";
  std::string out = "dict[str, ";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += " | ";
    out += results[i];
  }
  out += ']';
  return out;
}

// Maps one catalogue type text to a Python type. Text that matches no known form and is not a
// plain identifier becomes "object", so unrecognised syntax never reaches the signature.
std::string python_type(std::string_view arg_type, int depth) {
  // The outermost type has depth 0, and every list element or record field adds one. Depth 64 is
  // still parsed and depth 65 gives "object".
  if (depth > MAX_TYPE_DEPTH) return "object";
  std::string stripped = strip_default_suffix(arg_type);
  std::string_view t = stripped;
  bool optional = false;
  // The marker is five characters with its space. It is cut off before the type is matched and
  // comes back at the end as a union, so "list[int] None" ends as "list[int] | None".
  if (t.ends_with(" None")) {
    optional = true;
    t = trim_white_space(t.substr(0, t.size() - 5));
  }
  // Removing the marker can expose another suffix, so the text is stripped again. The result stays
  // in a local string because t is only a view and needs an owner until the function returns.
  std::string base = strip_default_suffix(t);
  t = base;
  // Order matters below: the bracketed forms and built-in names come before the identifier test,
  // which would otherwise keep a spelling such as "String" instead of writing "str". Built-in
  // names match in any case, but the prefixes "Enum[", "Literal[" and "list[" are case-sensitive.
  // "list[]" has an empty element type and becomes "list[object]".
  std::string out;
  if (t.empty())
    out = "object";
  else if (t.starts_with("Enum[")) {
    // The members are copied as written; only the wrapper's name changes, so "Enum[a, b]" becomes
    // "Literal[a, b]".
    out = std::string(t);
    replace_all(out, "Enum[", "Literal[");
  } else if (t.starts_with("Literal["))
    out = std::string(t);
  else if (ascii_iequals(t, "str") || ascii_iequals(t, "string"))
    out = "str";
  else if (ascii_iequals(t, "int"))
    out = "int";
  else if (ascii_iequals(t, "bool"))
    out = "bool";
  else if (ascii_iequals(t, "float"))
    out = "float";
  else if (ascii_iequals(t, "list"))
    out = "list[object]";
  else if (ascii_iequals(t, "dict"))
    out = "dict[str, object]";
  else if (t.size() >= 6 && t.starts_with("list[") && t.ends_with(']'))
    out = "list[" + python_type(t.substr(5, t.size() - 6), depth + 1) + "]";
  else if (t.size() >= 2 && t.starts_with('{') && t.ends_with('}'))
    out = record_type(t.substr(1, t.size() - 2), depth);
  else if (is_identifier(t))
    out = std::string(t);
  else
    out = "object";
  if (optional) out += " | None";
  return out;
}

// Selected tools in catalogue order: the order of the allowed names plays no part.
std::vector<const ToolDefinition*> select(const std::vector<ToolDefinition>& all,
                                          const std::vector<std::string>& allowed) {
  // The set holds views into allowed and the result holds pointers into all, so the caller must
  // keep all alive and unchanged while using the result. Repeated names collapse, and names that
  // match no tool are ignored.
  std::unordered_set<std::string_view> names(allowed.begin(), allowed.end());
  std::vector<const ToolDefinition*> out;
  for (const ToolDefinition& t : all)
    if (names.contains(t.name)) out.push_back(&t);
  return out;
}

}  // namespace

std::string python_type_for_arg_type(std::string_view arg_type) { return python_type(arg_type, 0); }

Block dsl_signature_block(std::string_view signature, std::string_view name) {
  std::string t = texts::prepared(ToolTextId::signature_template);
  replace_all(t, "{signature}", signature);
  return Block::make_text(std::move(t), {}, name);
}

// Builds one "entry" block holding a block named after the tool, with its parts in a fixed order.
// Summary, usage and details keep the behaviors of their own descriptions; the other parts are
// given none.
std::vector<Block> format_tool(const ToolDefinition& tool) {
  std::vector<Block> kids;
  kids.push_back(Block::make_text("DSL function: " + tool.name + "\n\n" + tool.summary.text,
                                  tool.summary.behaviors, "summary"));

  // Signature and argument lines are built in the same pass, so both show the same order and
  // types. Arguments a (int) and b (str) of tool f give "f(a: int, b: str)"; with no arguments the
  // signature is "f()" and the list below says so in words.
  std::string signature = tool.name + "(";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < tool.args.size(); ++i) {
    const ToolArgument& a = tool.args[i];
    if (i) signature += ", ";
    signature += a.name + ": " + python_type_for_arg_type(a.arg_type);
    lines.push_back("  " + a.name + " (" + python_type_for_arg_type(a.arg_type) +
                    "): " + a.description);
  }
  signature += ")";
  kids.push_back(dsl_signature_block(signature, "signature"));

  kids.push_back(
      Block::make_text("example call:\n" + join_texts(tool.examples, "\n"), {}, "examples"));
  kids.push_back(Block::make_text(lines.empty()
                                      ? std::string("arguments:\nNone, no arguments, exactly.")
                                      : "arguments:\n" + join_texts(lines, "\n"),
                                  {}, "arguments"));
  kids.push_back(Block::make_text("usage:\n" + tool.usage.text, tool.usage.behaviors, "usage"));

  std::vector<std::string> notes;
  for (const auto& [k, v] : tool.annotations) notes.push_back("- " + k + ": " + v);
  kids.push_back(Block::make_text("annotations:\n" + join_texts(notes, "\n"), {}, "annotations"));

  if (!tool.details.empty()) {
    std::vector<Block> details;
    details.push_back(Block::make_text("additional notes:", {}, "header"));
    for (std::size_t i = 0; i < tool.details.size(); ++i) {
      const ToolDescription& d = tool.details[i];
      // A detail is named by its last segment, or by its position counted from one, so a first
      // detail without segments is "detail_1".
      std::string name = d.segments.empty() ? "detail_" + std::to_string(i + 1) : d.segments.back();
      details.push_back(Block::make_text(d.text, d.behaviors, name));
    }
    kids.push_back(Block::make_children(std::move(details), {}, "details"));
  }

  std::vector<Block> entry;
  entry.push_back(Block::make_children(std::move(kids), {}, tool.name));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(entry), {}, "entry"));
  return out;
}

// Order is rules, DSL rules, the tools as given, then the footer. The rules and footer texts are
// marked static before being wrapped in their own sections; the tool blocks are copied with
// whatever mode they have.
std::vector<Block> format_tool_section(const std::vector<Block>& tool_blocks) {
  auto section = [](Block inner) {
    std::vector<Block> one;
    one.push_back(std::move(inner));
    return Block::make_children(std::move(one), {}, "section");
  };
  std::string rules = texts::prepared(ToolTextId::section_rules_intro) + "\n\n" +
                      texts::prepared(ToolTextId::section_rules_calls);
  std::vector<Block> kids;
  kids.push_back(section(Block::make_text(std::move(rules), {Behavior::dsl_guidelines}, "rules")
                             .with_mode(blocks::CompileAs::static_)));
  kids.push_back(dsl_rules_block("dsl_rules"));
  for (const Block& b : tool_blocks) kids.push_back(b);
  kids.push_back(section(Block::make_text(texts::prepared(ToolTextId::section_footer), {}, "footer")
                             .with_mode(blocks::CompileAs::static_)));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(kids), {}, "tools"));
  return out;
}

std::vector<Block> format_all_tools(const std::vector<std::string>& allowed_tools,
                                    const std::vector<std::string>& filter_op_values,
                                    const std::vector<std::string>& extreme_op_values,
                                    const std::vector<std::string>& duckdb_reserved_keywords,
                                    const std::vector<Behavior>& behaviors) {
  std::vector<ToolDefinition> all =
      get_all_tools(filter_op_values, extreme_op_values, duckdb_reserved_keywords, behaviors);
  std::vector<Block> blocks;
  for (const ToolDefinition* t : select(all, allowed_tools)) {
    std::vector<Block> written;
    if (t->name == "delegate_tasks") {
      // The delegator's own entry lists the names this prompt allows, as the caller gave them.
      std::vector<ToolArgRecord> args;
      // Each argument is moved into the record type that tool_definition takes.
      for (auto& a : delegate_tasks::args()) args.emplace_back(std::move(a));
      // The catalogue's version is built without the allowed names, so this definition replaces it
      // entirely: annotations set in the catalogue spec for this tool do not show here and must be
      // changed in this call too.
      ToolDefinition rebuilt = tool_definition(
          "delegate_tasks",
          tool_description_prompt(delegate_tasks::description(allowed_tools), behaviors), args,
          tool_annotations_from_pairs(
              {{"latency", "high"},
               {"terminal", "yes - when the single assignment is write_report"}}),
          delegate_tasks::examples());
      written = format_tool(rebuilt);
    } else {
      written = format_tool(*t);
    }
    for (Block& b : written) blocks.push_back(std::move(b));
  }
  return format_tool_section(blocks);
}

// One line per allowed tool, taken from the catalogue definitions as they are; the delegator is
// not rebuilt here.
std::vector<Block> format_tool_summaries(const std::vector<std::string>& allowed_tools,
                                         const std::vector<std::string>& filter_op_values,
                                         const std::vector<std::string>& extreme_op_values,
                                         const std::vector<std::string>& duckdb_reserved_keywords,
                                         const std::vector<Behavior>& behaviors) {
  std::vector<ToolDefinition> all =
      get_all_tools(filter_op_values, extreme_op_values, duckdb_reserved_keywords, behaviors);
  std::vector<std::string> lines;
  for (const ToolDefinition* t : select(all, allowed_tools))
    lines.push_back("- " + t->name + ": " + std::string(trim_white_space(t->summary.text)));
  std::string text = texts::prepared(ToolTextId::summaries_template);
  // With no tool selected the placeholder becomes "None.", so the list is never left blank.
  replace_all(text, "{summaries}", lines.empty() ? std::string("None.") : join_texts(lines, "\n"));
  std::vector<Block> list;
  list.push_back(Block::make_text(std::move(text), {}, "list"));
  std::vector<Block> summary;
  summary.push_back(Block::make_children(std::move(list), {}, "summary"));
  std::vector<Block> out;
  out.push_back(Block::make_children(std::move(summary), {}, "tools"));
  return out;
}

// Builds a definition from parts the caller supplies instead of a catalogue spec. The description
// goes through the same behavior step as catalogue tools, but the annotations are fixed, so every
// tool made here reports low latency, no user prompt and low memory load.
ToolDefinition map_tool_definition(std::string_view name, Block description,
                                   std::vector<ToolArgument> args,
                                   std::vector<ToolExample> examples,
                                   const std::vector<Behavior>& behaviors) {
  std::vector<ToolArgRecord> records;
  for (auto& a : args) records.emplace_back(std::move(a));
  return tool_definition(name, tool_description_prompt(std::move(description), behaviors), records,
                         tool_annotations_from_pairs(
                             {{"latency", "low"}, {"prompt_user", "no"}, {"memory_load", "low"}}),
                         std::move(examples));
}

}  // namespace ondrix::prompts::tools
