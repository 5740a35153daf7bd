// Prompt keys: a number that the system stores and compares, a snake_case name (Python entry
// points, tool results, error messages) and a CamelCase name (chat-history records).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrix::prompts {

enum class PromptKey : std::uint8_t {
  artifact_agent_initial = 0,
  classification = 1,
  column_description = 2,
  dataset_map = 3,
  dataset_name = 4,
  dataset_name_system = 5,
  extraction = 6,
  filter = 7,
  inspect_table_result = 8,
  data_agent_continue = 9,
  data_agent_initial = 10,
  guidance_agent_continue = 11,
  guidance_agent_initial = 12,
  home_message_continue = 13,
  home_message_initial = 14,
  minimal_delegator_continue = 15,
  minimal_delegator_initial = 16,
  minimal_delegator_system = 17,
  minimal_tool_user_continue = 18,
  minimal_tool_user_guidance_initial = 19,
  minimal_tool_user_initial = 20,
  minimal_tool_user_system = 21,
  merge = 22,
  message = 23,
  orchestration_system = 24,
  pole_generation = 25,
  redteam_check = 26,
  sample_requests_spreadsheet = 27,
  sample_requests_plot = 28,
  sample_requests_agent = 29,
  suggested_guidance = 30,
  sql_explanation = 31,
  synthetic_generation = 32,
  table_map = 33,
};
inline constexpr std::uint8_t PROMPT_KEY_COUNT = 34;  // 34 itself stands for "no key"

std::string_view key_name(PromptKey key);        // snake_case
std::string_view key_camel_name(PromptKey key);  // CamelCase

// Exact, case-sensitive match against the snake_case names; nullopt for anything else.
std::optional<PromptKey> prompt_key_from_str(std::string_view text);
// Exact match against the CamelCase names (chat-history records). The error names the text and
// lists every CamelCase name: "unknown variant `X`, expected one of `ArtifactAgentInitial`, ...".
std::expected<PromptKey, std::string> prompt_key_from_camel(std::string_view text);

}  // namespace ondrix::prompts
