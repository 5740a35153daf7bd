// Pieces shared by the agent prompt renderers, and the renderers the dispatcher calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/blocks/blocks.h"
#include "ondrix/blocks/texts.h"
#include "records_internal.h"

namespace ondrix::prompts::agents {

// The inputs of an agent system prompt read out of the record's remainder; an entry that is
// missing or does not decode gives its empty default.
struct SystemPromptInputs {
  std::vector<blocks::Behavior> behaviors;
  std::vector<std::string> filter_op_values;
  std::vector<std::string> extreme_op_values;
  std::vector<std::string> duckdb_reserved_keywords;
  std::vector<VariableData> variables;
  TablesMap tables;
};
SystemPromptInputs system_prompt_inputs(const AgentSystemPromptParams& params);

// A text block of an instruction text with its placeholders filled in the given order.
blocks::Block filled_text(
    std::string_view name, texts::TextId id,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values,
    blocks::CompileAs mode = blocks::CompileAs::defer);
// A text block of an instruction text that stays the same in every turn.
blocks::Block static_text(std::string_view name, texts::TextId id);
// The renderer's root over its children, with its mode, and the prompt's active behaviours.
blocks::Prompt rooted(std::vector<blocks::Block> kids, std::string_view name,
                      blocks::CompileAs mode, std::vector<blocks::Behavior> active);

// The closing sections every agent system prompt shares: tables, joins, variables, memories.
void append_schema_sections(std::vector<blocks::Block>& to, const AgentSystemPromptParams& params,
                            const SystemPromptInputs& in);

namespace minimal::minimal_delegator_blocks {
blocks::Block delegator_instructions_block_with_rules(std::string_view line, std::string_view name,
                                                      std::string_view text, bool with_rules);
blocks::Block delegator_instructions_initial_block(std::string_view line, std::string_view name,
                                                   bool with_rules);
blocks::Block delegator_instructions_continue_block(std::string_view line, std::string_view name,
                                                    bool with_rules);
}  // namespace minimal::minimal_delegator_blocks

std::string status_text(std::optional<bool> is_error,
                        const std::optional<std::string>& error_message,
                        const std::optional<std::string>& description,
                        const std::optional<std::string>& result);

namespace data {
blocks::Block query_reminder_block(std::string_view query);
blocks::Block agent_intro_block(std::string_view current_datetime, std::string_view query);
blocks::Block assumptions_block();
blocks::Block task_header_block(bool can_edit_guidance);
blocks::Block first_action_block();
blocks::Block steerability_initial_block();
blocks::Block steerability_continue_block();
blocks::Block transparency_block();
blocks::Block next_action_block(const std::vector<ArtifactData>& artifacts);
blocks::Block latest_result_block(std::string_view text);
blocks::Block imperfect_data_block();
std::string prior_thinking_block(const std::optional<std::string>& trace);
blocks::Block blocked_questions_initial_block();
blocks::Block blocked_questions_continue_block();
blocks::Block completion_notice_block();
blocks::Block priority_hierarchy_block(bool can_edit_guidance);
blocks::Block creative_persistence_block();
blocks::Block notes_join_safety_block();
blocks::Block notes_time_unit_rules_block();
namespace data_quality_blocks {
blocks::Block null_values_signal_block();
blocks::Block pre_aggregated_columns_block();
blocks::Block agent_apply_map_block(bool can_edit_guidance);
}  // namespace data_quality_blocks

// Each tool result compiled through its own prompt key, joined by a blank line; an unknown key
// or a failing result is reported on standard error and left out; nothing kept gives
// `fallback`. Tool results nested deeper than 64 levels are reported and left out.
std::string render_tool_result_prompts(const std::vector<ToolResultPrompt>& results,
                                       std::string fallback);
namespace data_agent_initial {
blocks::Prompt prompt(DataAgentInitialPromptParams params);
}
namespace data_agent_continue {
blocks::Prompt prompt(DataAgentContinuePromptParams params);
}
}  // namespace data

namespace minimal {
namespace minimal_delegator_system {
blocks::Prompt prompt(AgentSystemPromptParams params);
}
namespace minimal_tool_user_system {
blocks::Prompt prompt(AgentSystemPromptParams params);
}
namespace minimal_delegator_initial {
blocks::Prompt prompt(DelegatorAgentInitialPromptParams params);
}
namespace minimal_delegator_continue {
blocks::Prompt prompt(DelegatorAgentContinuePromptParams params);
}
namespace minimal_tool_user_initial {
blocks::Prompt prompt(ToolSubAgentInitialPromptParams params);
}
namespace minimal_tool_user_guidance_initial {
blocks::Prompt prompt(ToolSubAgentInitialPromptParams params);
}
namespace minimal_tool_user_continue {
blocks::Prompt prompt(ToolSubAgentContinuePromptParams params);
}
}  // namespace minimal

namespace orchestration::orchestration_system {
blocks::Prompt prompt(AgentSystemPromptParams params);
}
namespace artifact::artifact_agent_initial {
blocks::Prompt prompt(ArtifactAgentInitialPromptParams params);
}
namespace guidance {
namespace guidance_agent_initial {
blocks::Prompt prompt(GuidanceAgentInitialPromptParams params);
}
namespace guidance_agent_continue {
blocks::Prompt prompt(GuidanceAgentContinuePromptParams params);
}
}  // namespace guidance

namespace home_message {
namespace home_message_initial {
blocks::Prompt prompt(HomeMessageInitialPromptParams params);
}
namespace home_message_continue {
blocks::Prompt prompt(DelegatorAgentContinuePromptParams params);
}
}  // namespace home_message

}  // namespace ondrix::prompts::agents
