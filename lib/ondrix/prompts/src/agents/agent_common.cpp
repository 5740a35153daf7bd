// What every agent renderer shares: the delegator instructions, the status line of a
// continuation, the query reminder and the system-prompt inputs.
#include "agents/agents_internal.h"
#include "base/no_destructor.h"
#include "ondrix/blocks/texts.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents {
using blocks::Behavior;
using blocks::Block;
using texts::TextId;

namespace {
// Looks up one entry and decodes it on its own, so a malformed entry costs only itself. A missing
// key, or data that is not an object, hands the decoder a JSON null, and a decoder that fails
// yields T{}; the caller cannot tell these cases apart.
template <class T>
T piece_or_default(const Json& data, std::string_view key, Decoded<T> (*decoder)(const Json&)) {
  // Batch threads may still render a prompt while the process exits.
  static const veltrane::base::NoDestructor<Json> NULL_JSON;
  // Points either at the shared null or into data, so the entry is not copied before decoding and
  // data must outlive the call.
  const Json* v = NULL_JSON.get();
  if (data.is_object())
    if (auto it = data.find(key); it != data.end()) v = &*it;
  return decoder(*v).value_or(T{});
}
}  // namespace

SystemPromptInputs system_prompt_inputs(const AgentSystemPromptParams& params) {
  const Json& d = params.data;
  SystemPromptInputs in;
  // Goes through two steps: the switches are decoded first, then reduced to the list of active
  // behaviours. Missing switches therefore still pass through active_behaviors as a
  // default-constructed value.
  in.behaviors =
      blocks::active_behaviors(piece_or_default(d, "behaviors", &decode_behavior_switches));
  in.filter_op_values = piece_or_default(d, "filter_op_values", &decode_text_list);
  in.extreme_op_values = piece_or_default(d, "extreme_op_values", &decode_text_list);
  in.duckdb_reserved_keywords = piece_or_default(d, "duckdb_reserved_keywords", &decode_text_list);
  in.variables = piece_or_default(d, "variables", &decode_variable_list);
  in.tables = piece_or_default(d, "tables", &decode_tables_map);
  return in;
}

// Replacements run one after another on the same string, so order matters: with {a} -> "{b}"
// followed by {b} -> "x", the text "{a}" ends as "x".
Block filled_text(std::string_view name, TextId id,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> values,
                  blocks::CompileAs mode) {
  std::string t = texts::prepared(id);
  for (auto [placeholder, value] : values) replace_all(t, placeholder, value);
  return Block::make_text(std::move(t), {}, name).with_mode(mode);
}

// Nothing is substituted here, so a text with placeholders belongs in filled_text instead.
Block static_text(std::string_view name, TextId id) {
  return Block::make_text(texts::prepared(id), {}, name).with_mode(blocks::CompileAs::static_);
}

// The mode is set on the root block, while the active behaviours travel beside the tree in the
// Prompt.
blocks::Prompt rooted(std::vector<Block> kids, std::string_view name, blocks::CompileAs mode,
                      std::vector<Behavior> active) {
  return blocks::Prompt{Block::make_children(std::move(kids), {}, name).with_mode(mode),
                        std::move(active)};
}

// Adds after whatever the caller has already put in `to`, in a fixed section order. `in` should be
// the result of system_prompt_inputs for the same params, because joins and memories read params
// directly while tables and variables use the decoded copy.
void append_schema_sections(std::vector<Block>& to, const AgentSystemPromptParams& params,
                            const SystemPromptInputs& in) {
  // Takes the vector by value so that its blocks can be moved out.
  auto append = [&](std::vector<Block> blocks) {
    for (Block& b : blocks) to.push_back(std::move(b));
  };
  append(tables::table_blocks(in.variables, in.tables));
  append(joins::join_blocks(params));
  append(variables::variable_blocks(in.variables, in.tables));
  append(prompts::guidance::user_memories::user_memory_blocks(params));
}

namespace minimal::minimal_delegator_blocks {
// with_rules governs only the delegator_rules text; the dsl_rules child is added either way.
// Without the rules both separators remain, leaving four newlines between the base text and
// `text`.
Block delegator_instructions_block_with_rules(std::string_view line, std::string_view name,
                                              std::string_view text, bool with_rules) {
  std::string body(line);
  body += "\n\n";
  body += texts::prepared(TextId::delegator_base);
  body += "\n\n";
  if (with_rules) body += texts::prepared(TextId::delegator_rules);
  body += "\n\n";
  body += text;
  body += "\n\nNo other output.";
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(body), {}, "instructions"));
  kids.push_back(dsl_rules_block("dsl_rules"));
  return Block::make_children(std::move(kids), {}, name);
}

Block delegator_instructions_initial_block(std::string_view line, std::string_view name,
                                           bool with_rules) {
  return delegator_instructions_block_with_rules(
      line, name, texts::prepared(TextId::delegator_initial), with_rules);
}

// Differs from the initial form only in the text placed before the closing sentence.
Block delegator_instructions_continue_block(std::string_view line, std::string_view name,
                                            bool with_rules) {
  return delegator_instructions_block_with_rules(
      line, name, texts::prepared(TextId::delegator_continue), with_rules);
}
}  // namespace minimal::minimal_delegator_blocks

// An absent is_error counts as success. On an error, description and result are ignored; absent
// strings are filled in as empty text.
std::string status_text(std::optional<bool> is_error,
                        const std::optional<std::string>& error_message,
                        const std::optional<std::string>& description,
                        const std::optional<std::string>& result) {
  if (is_error.value_or(false)) {
    std::string t = texts::prepared(TextId::status_error);
    replace_all(t, "{error_message}", error_message.value_or(""));
    return t;
  }
  std::string t = texts::prepared(TextId::status_result);
  // The description goes in first, so a literal {result} inside it is replaced too, whereas a
  // {description} inside the result stays as written.
  replace_all(t, "{description}", description.value_or(""));
  replace_all(t, "{result}", result.value_or(""));
  return t;
}

namespace data {
Block query_reminder_block(std::string_view query) {
  std::string t = texts::prepared(TextId::query_reminder);
  replace_all(t, "{query}", query);
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(t), {}, "message"));
  // The steerability behaviour is attached to the outer block, not to the message child.
  return Block::make_children(std::move(kids), {Behavior::steerability}, "query_reminder");
}
}  // namespace data

}  // namespace ondrix::prompts::agents
