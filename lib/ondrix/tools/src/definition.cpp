// Tool records and the one constructor every tool definition goes through.
#include <utf8/utf8.h>

#include "ondrix/blocks/text.h"
#include "ondrix/tools/tools.h"
#include "tools_internal.h"

namespace ondrix::prompts::tools {
namespace {

// Each message ends where its subject begins, so the trailing space belongs to the text:
// USAGE_REQUIRED followed by "conversate" reads "Usage instructions are required for conversate".
// COMPILE_FAILED has no such ending because its one user adds ": " itself.
constexpr std::string_view COMPILE_FAILED = "tool description compile";
constexpr std::string_view SUMMARY_REQUIRED = "Tool summary is required for ";
constexpr std::string_view USAGE_REQUIRED = "Usage instructions are required for ";
constexpr std::string_view ARG_DESCRIPTION_REQUIRED = "Argument description is required for ";
constexpr std::string_view EXAMPLES_REQUIRED = "Examples are required for ";
constexpr std::string_view ANNOTATIONS_REQUIRED = "Annotations are required for ";

// Joins the two parts without a separator and never returns, so a caller may use the checked value
// right after the call, as add_argument does with its description pointer.
[[noreturn]] void fail(std::string_view message, std::string_view subject) {
  std::string m(message);
  // The subject comes from code, but an error text must stay printable whatever it holds.
  m += veltrane::utf8::to_lossy(subject);
  throw ToolDefinitionError(m);
}

ToolDescription to_description(blocks::CompiledBlock&& b) {
  return ToolDescription{std::move(b.text), std::move(b.behaviors), std::move(b.segments)};
}

// `what` enters the message unchanged, while `tool` is made printable in fail(). A caller that
// puts a name into `what` must have checked or converted that name first.
void check_utf8(std::string_view text, std::string_view what, std::string_view tool) {
  if (!veltrane::utf8::is_valid(text))
    fail(std::string(what) + " is not valid UTF-8 in tool ", tool);
}

}  // namespace

// Returns a view into `text`, so it lives no longer than that text. The offset of the trimmed view
// is the number of bytes to drop: "  ab " trims to "ab" at offset 2, and the result is "ab " with
// its trailing space kept. All-blank text returns early, before any pointer is subtracted.
std::string_view trim_leading_white_space(std::string_view text) {
  std::string_view both = trim_white_space(text);
  if (both.empty()) return {};
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

// Only a root in defer mode is changed; any other mode the builder chose is kept.
Prompt tool_description_prompt(Block block, const std::vector<Behavior>& behaviors) {
  if (block.compile_as == blocks::CompileAs::defer)
    block.compile_as = blocks::CompileAs::hoist_latest;
  return Prompt{std::move(block), behaviors};
}

// Compiled parts are read by position, not by block name: part 0 is the summary, part 1 the usage,
// and the rest are details. A builder must therefore emit its blocks in that order.
SummaryUsageDetails tool_summary_usage_and_details_from_prompt(std::string_view name,
                                                               const Prompt& description) {
  auto compiled = blocks::compile::compiled_blocks(description);
  if (!compiled) fail(std::string(COMPILE_FAILED) + ": ", compiled.error().debug_string());
  std::vector<blocks::CompiledBlock>& parts = *compiled;
  if (parts.empty()) fail(SUMMARY_REQUIRED, name);

  SummaryUsageDetails out;
  out.summary = to_description(std::move(parts[0]));
  out.summary.text = std::string(trim_white_space(out.summary.text));
  if (out.summary.text.empty()) fail(SUMMARY_REQUIRED, name);

  // A missing second part has two possible causes. Compiling the same root again with all
  // behaviours on tells them apart: if a usage appears, a switch removed it; if not, the
  // definition has none and is refused.
  if (parts.size() < 2) {
    // A usage block that a switched-off behaviour removed leaves an empty usage carrying the
    // block's tags, so the tool is still written (its usage line drops out the same way) instead
    // of failing a whole system prompt on a request's behaviour switches.
    Prompt everything{description.root, blocks::all_behaviors()};
    auto full = blocks::compile::compiled_blocks(everything);
    if (!full || full->size() < 2) fail(USAGE_REQUIRED, name);
    out.usage = to_description(std::move((*full)[1]));
    out.usage.text.clear();
    return out;
  }
  out.usage = to_description(std::move(parts[1]));
  out.usage.text = std::string(trim_leading_white_space(out.usage.text));
  if (out.usage.text.empty()) fail(USAGE_REQUIRED, name);

  // Unlike the summary and the usage, a detail may be empty after trimming and is still kept.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    ToolDescription d = to_description(std::move(parts[i]));
    d.text = std::string(trim_leading_white_space(d.text));
    out.details.push_back(std::move(d));
  }
  return out;
}

std::vector<Annotation> tool_annotations_from_pairs(
    std::vector<std::pair<std::string_view, std::string_view>> pairs) {
  std::vector<Annotation> out;
  out.reserve(pairs.size());
  for (auto [k, v] : pairs) out.emplace_back(std::string(k), std::string(v));
  return out;
}

// Cuts at the first " (default" and drops everything after it. The second trim removes blanks left
// before the cut: "int  (default 5)" becomes "int " and then "int".
std::string strip_default_suffix(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (auto pos = t.find(" (default"); pos != std::string_view::npos) t = t.substr(0, pos);
  return std::string(trim_white_space(t));
}

namespace {

// The argument read-back of a definition, shared by the typed records and their JSON form.
void add_argument(std::vector<ToolArgument>& out, std::string_view tool, std::string name,
                  std::string type, const std::string* description) {
  // The name is checked first because the later messages quote it.
  check_utf8(name, "an argument name", tool);
  check_utf8(type, "the type of argument " + veltrane::utf8::to_lossy(name) + ",", tool);
  if (name.empty()) fail("Argument name is required for ", tool);
  // Null means that the JSON record had no description string; typed records always pass a
  // pointer.
  if (description == nullptr) fail(ARG_DESCRIPTION_REQUIRED, name);
  check_utf8(*description, "the description of argument " + name + ",", tool);
  std::string_view trimmed = trim_white_space(*description);
  if (trimmed.empty()) fail(ARG_DESCRIPTION_REQUIRED, name);
  out.push_back(ToolArgument{std::move(name), std::move(type), std::string(trimmed)});
}

// Both public constructors meet here and differ only in `read_args`. The pointer in `args` has
// lost its type, so it must point to exactly what that reader casts it to. When several rules are
// broken, the order of the checks decides which error is thrown: name, description, arguments,
// examples, then annotations.
ToolDefinition assemble(std::string_view name, Prompt description,
                        std::vector<ToolArgument> (*read_args)(std::string_view, const void*),
                        const void* args, std::vector<Annotation> annotations,
                        std::vector<ToolExample> examples) {
  if (name.empty()) throw ToolDefinitionError("Tool name is required");
  check_utf8(name, "the tool name", "");
  SummaryUsageDetails parts = tool_summary_usage_and_details_from_prompt(name, description);
  std::vector<ToolArgument> arguments = read_args(name, args);
  if (examples.empty()) fail(EXAMPLES_REQUIRED, name);
  if (annotations.empty()) fail(ANNOTATIONS_REQUIRED, name);
  ToolDefinition def;
  def.name = std::string(name);
  def.summary = std::move(parts.summary);
  def.examples = std::move(examples);
  def.args = std::move(arguments);
  def.usage = std::move(parts.usage);
  def.annotations = std::move(annotations);
  def.details = std::move(parts.details);
  return def;
}

// `p` is the address of the span parameter in tool_definition, which outlives the call to
// assemble.
std::vector<ToolArgument> read_typed(std::string_view tool, const void* p) {
  auto records = *static_cast<const std::span<const ToolArgRecord>*>(p);
  std::vector<ToolArgument> out;
  out.reserve(records.size());
  for (const ToolArgRecord& r : records) {
    if (const auto* a = std::get_if<ToolArgument>(&r))
      add_argument(out, tool, a->name, a->arg_type, &a->description);
    else {
      const auto& t = std::get<TransformationSqlArgs>(r);
      add_argument(out, tool, t.name, t.type, &t.description);
    }
  }
  return out;
}

// Null stands for a non-object, an absent key and a non-string value alike. The result points into
// `obj`.
const std::string* string_member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::vector<ToolArgument> read_json(std::string_view tool, const void* p) {
  const auto& records = *static_cast<const nlohmann::json*>(p);
  if (!records.is_array()) fail("Argument records must be a list in tool ", tool);
  // The list itself counts as one level, so a plain list of flat records has depth 2.
  if (json_nesting_depth(records) > MAX_ARG_RECORD_DEPTH)
    fail("Argument records are nested deeper than " + std::to_string(MAX_ARG_RECORD_DEPTH) +
             " levels in tool ",
         tool);
  std::vector<ToolArgument> out;
  for (const nlohmann::json& r : records) {
    const std::string* name = string_member(r, "name");
    if (name == nullptr) continue;
    // "type" wins when both keys hold strings; a "type" that is not a string falls back to
    // "arg_type".
    const std::string* type = string_member(r, "type");
    if (type == nullptr) type = string_member(r, "arg_type");
    if (type == nullptr) continue;
    // A record without a name or type was skipped above, but one without a description makes
    // add_argument throw.
    add_argument(out, tool, *name, *type, string_member(r, "description"));
  }
  return out;
}

}  // namespace

// Counts nested containers: a scalar gives 0, an empty list 1, and a list holding one flat object
// 2.
std::size_t json_nesting_depth(const nlohmann::json& v) {
  // Iterative, so hostile nesting cannot exhaust the stack while it is measured.
  std::size_t deepest = 0;
  // Each entry pairs a node with the number of containers around it. The pointers refer into `v`.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

ToolDefinition tool_definition(std::string_view name, Prompt description,
                               std::span<const ToolArgRecord> args,
                               std::vector<Annotation> annotations,
                               std::vector<ToolExample> examples) {
  return assemble(name, std::move(description), &read_typed, &args, std::move(annotations),
                  std::move(examples));
}

ToolDefinition tool_definition_from_json(std::string_view name, Prompt description,
                                         const nlohmann::json& arg_records,
                                         std::vector<Annotation> annotations,
                                         std::vector<ToolExample> examples) {
  return assemble(name, std::move(description), &read_json, &arg_records, std::move(annotations),
                  std::move(examples));
}

}  // namespace ondrix::prompts::tools
