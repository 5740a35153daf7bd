// The minimal delegator and its tool-user sub-agent: system prompts, first turns and later
// turns.
#include "agents/agents_internal.h"
#include "ondrix/blocks/texts.h"
#include "ondrix/tools/tools.h"
#include "schema_internal.h"
#include "sections_internal.h"

namespace ondrix::prompts::agents {
using blocks::Block;
using blocks::CompileAs;
using texts::TextId;

namespace data {
// Shared by the first turns of the data agent and the minimal delegator, so a change to the text
// or its placeholders reaches both.
Block agent_intro_block(std::string_view current_datetime, std::string_view query) {
  std::string t = texts::prepared(TextId::agent_intro);
  // The date goes in before the query. In the other order, a query that contains "{datetime}"
  // would have that part of the user's words replaced too.
  replace_all(t, "{datetime}", current_datetime);
  replace_all(t, "{query}", query);
  std::vector<Block> kids;
  kids.push_back(Block::make_text(std::move(t), {}, "message").with_mode(CompileAs::last_only));
  return Block::make_children(std::move(kids), {}, "agent_intro");
}
}  // namespace data

namespace minimal {
namespace {

// Moves the blocks over one by one, keeping their order. The list is taken by value, so callers
// can pass a call's result directly.
void append(std::vector<Block>& to, std::vector<Block> blocks) {
  for (Block& b : blocks) to.push_back(std::move(b));
}

// The tools blocks with the qualified-label guidance right after the first of them.
void append_tools(std::vector<Block>& to, std::vector<Block> tools) {
  // Counts by index because the first place is special: tools a, b, c become a, guidance, b, c. An
  // empty list adds nothing, not even the guidance.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    to.push_back(std::move(tools[i]));
    if (i == 0) to.push_back(qualified_label_guidance_block());
  }
}

// Gives the later turns of the delegator and of the tool user the same status block, under the
// same name and mode.
Block status_block(const std::optional<bool>& is_error, const std::optional<std::string>& error,
                   const std::optional<std::string>& description,
                   const std::optional<std::string>& result) {
  return Block::make_text(status_text(is_error, error, description, result), {}, "status")
      .with_mode(CompileAs::every_turn);
}

// task, then schema_hint and warning where given (an empty text is given).
void append_task(std::vector<Block>& to, const std::string& task,
                 const std::optional<std::string>& schema_hint,
                 const std::optional<std::string>& warning) {
  to.push_back(filled_text("task", TextId::tool_user_task, {{"{task}", task}}));
  if (schema_hint)
    to.push_back(filled_text("schema_hint", TextId::tool_user_schema_hint,
                             {{"{schema_hint}", *schema_hint}}));
  if (warning)
    to.push_back(filled_text("warning", TextId::tool_user_warning, {{"{warning}", *warning}}));
}

}  // namespace

namespace minimal_delegator_system {
// Describes the allowed tools in two forms, in full for those on the full list and as summaries
// for the rest, then adds dataset maps, history and the schema sections.
blocks::Prompt prompt(AgentSystemPromptParams params) {
  // Worked out once at the start. Its behaviors are read by the tool formatting and the schema
  // sections before they are handed to the prompt.
  SystemPromptInputs in = system_prompt_inputs(params);
  std::vector<std::string> full, summary;
  // The loop runs over the allowed tools, so a name that stands on the full list alone is never
  // described. Both lists keep the allowed order: allowed a, b, c with full list c, a, z gives
  // full a, c and summary b.
  for (const std::string& name : params.allowed_tools) {
    bool in_full =
        std::ranges::find(params.full_tool_allowlist, name) != params.full_tool_allowlist.end();
    (in_full ? full : summary).push_back(name);
  }
  std::vector<Block> kids;
  // The delegator learns no word lists: the tools that embed them show them empty.
  if (!full.empty())
    append_tools(kids, prompts::tools::format_all_tools(full, {}, {}, {}, in.behaviors));
  // Summaries are added plainly, without the label guidance. When no tool is shown in full, this
  // prompt therefore has no such guidance from the tools part.
  if (!summary.empty())
    append(kids, prompts::tools::format_tool_summaries(summary, {}, {}, {}, in.behaviors));
  append(kids, dataset::dataset_map_blocks::dataset_map_blocks(params));
  append(kids, history::history_blocks(params));
  append_schema_sections(kids, params, in);
  // The behaviors are moved out here, so this must stay the last use of the inputs.
  return rooted(std::move(kids), "minimal_delegator_system", CompileAs::hoist_latest,
                std::move(in.behaviors));
}
}  // namespace minimal_delegator_system

namespace minimal_tool_user_system {
// Describes all the allowed tools in full and does not consult the full list. Unlike the
// delegator, it passes the real filter, extreme and reserved word lists, and it adds neither
// dataset maps nor history.
blocks::Prompt prompt(AgentSystemPromptParams params) {
  SystemPromptInputs in = system_prompt_inputs(params);
  std::vector<Block> kids;
  append_tools(kids, prompts::tools::format_all_tools(params.allowed_tools, in.filter_op_values,
                                                      in.extreme_op_values,
                                                      in.duckdb_reserved_keywords, in.behaviors));
  // Must come before the return below, which moves the behaviors out of the inputs this call
  // reads.
  append_schema_sections(kids, params, in);
  return rooted(std::move(kids), "minimal_tool_user_system", CompileAs::hoist_latest,
                std::move(in.behaviors));
}
}  // namespace minimal_tool_user_system

namespace minimal_delegator_initial {
blocks::Prompt prompt(DelegatorAgentInitialPromptParams params) {
  std::vector<Block> kids;
  kids.push_back(data::agent_intro_block(params.current_datetime, params.query));
  // The role sentence and the block name are passed in, so the shared instruction block can serve
  // several agents. The later turns pass their own sentence under the name "next_step".
  kids.push_back(minimal_delegator_blocks::delegator_instructions_initial_block(
      "You are a minimal delegator.", "instructions", params.can_edit_guidance));
  return rooted(std::move(kids), "minimal_delegator_initial", CompileAs::hoist_latest,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace minimal_delegator_initial

namespace minimal_delegator_continue {
// Puts the outcome of the last call first, then the artifacts, the instruction for the next step
// and, at the end, the query.
blocks::Prompt prompt(DelegatorAgentContinuePromptParams params) {
  std::vector<Block> kids;
  kids.push_back(
      status_block(params.is_error, params.error_message, params.description, params.result));
  kids.push_back(artifacts::artifact_inventory::artifact_inventory_block(params.artifacts));
  kids.push_back(minimal_delegator_blocks::delegator_instructions_continue_block(
      "Respond with a single DSL expression call.", "next_step", params.can_edit_guidance));
  kids.push_back(data::query_reminder_block(params.query).with_mode(CompileAs::last_only));
  return rooted(std::move(kids), "minimal_delegator_continue", CompileAs::last_only,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace minimal_delegator_continue

namespace minimal_tool_user_initial {
// The query stands at the start and comes back in the reminder at the end, with the task,
// instructions and rules between. The reminder keeps its own mode here, while the delegator sets
// last_only on it.
blocks::Prompt prompt(ToolSubAgentInitialPromptParams params) {
  std::vector<Block> kids;
  kids.push_back(filled_text("query", TextId::tool_user_query, {{"{query}", params.query}}));
  append_task(kids, params.task, params.schema_hint, params.warning);
  kids.push_back(static_text("instructions", TextId::tool_user_instructions));
  kids.push_back(dsl_rules_block("dsl_rules"));
  kids.push_back(data::query_reminder_block(params.query));
  return rooted(std::move(kids), "minimal_tool_user_initial", CompileAs::last_only,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace minimal_tool_user_initial

namespace minimal_tool_user_guidance_initial {
// Takes the same parameters as the ordinary first turn, but its text is built from the query and
// the optional warning, with a query text and instructions of its own. The task and schema hint do
// not appear in it.
blocks::Prompt prompt(ToolSubAgentInitialPromptParams params) {
  std::vector<Block> kids;
  kids.push_back(
      filled_text("query", TextId::tool_user_guidance_query, {{"{query}", params.query}}));
  // The test is for presence, as in append_task: an empty warning still adds its block.
  if (params.warning)
    kids.push_back(
        filled_text("warning", TextId::tool_user_warning, {{"{warning}", *params.warning}}));
  kids.push_back(static_text("instructions", TextId::tool_user_guidance_instructions));
  kids.push_back(dsl_rules_block("dsl_rules"));
  kids.push_back(data::query_reminder_block(params.query));
  return rooted(std::move(kids), "minimal_tool_user_guidance_initial", CompileAs::last_only,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace minimal_tool_user_guidance_initial

namespace minimal_tool_user_continue {
// A later turn starts from the outcome of the last call, then gives the task again with its hint
// and warning, so the sub-agent has its assignment beside the new result. The rules and the query
// reminder close it as in the first turn.
blocks::Prompt prompt(ToolSubAgentContinuePromptParams params) {
  std::vector<Block> kids;
  kids.push_back(
      status_block(params.is_error, params.error_message, params.description, params.result));
  append_task(kids, params.task, params.schema_hint, params.warning);
  kids.push_back(artifacts::artifact_inventory::artifact_inventory_block(params.artifacts));
  kids.push_back(static_text("next_step", TextId::tool_user_next_step));
  kids.push_back(dsl_rules_block("dsl_rules"));
  kids.push_back(data::query_reminder_block(params.query));
  return rooted(std::move(kids), "minimal_tool_user_continue", CompileAs::last_only,
                blocks::active_behaviors(params.behaviors));
}
}  // namespace minimal_tool_user_continue

}  // namespace minimal
}  // namespace ondrix::prompts::agents
