/*
 * Maps prompt keys to their snake case and camel case names and back, using one table whose row
 * position is the key's number. Going from key to name is a bounds-checked index, and going from
 * name to key is a scan for an exact match. The two parsers differ on failure: the snake case one
 * returns nothing, while the camel case one returns a message listing the accepted names.
 */
#include "ondrix/prompts/keys.h"

#include <array>

namespace ondrix::prompts {
namespace {
// Both spellings of one key sit in the same row, so "filter" and "Filter" in row 7 both stand for
// key 7. Inserting or moving a row renumbers the keys after it and must match the enum.
struct KeyNames {
  std::string_view snake;
  std::string_view camel;
};
// Indexed by the key's number; the numbers are fixed, not alphabetical.
constexpr std::array<KeyNames, PROMPT_KEY_COUNT> KEYS = {{
    {"artifact_agent_initial", "ArtifactAgentInitial"},
    {"classification", "Classification"},
    {"column_description", "ColumnDescription"},
    {"dataset_map", "DatasetMap"},
    {"dataset_name", "DatasetName"},
    {"dataset_name_system", "DatasetNameSystem"},
    {"extraction", "Extraction"},
    {"filter", "Filter"},
    {"inspect_table_result", "InspectTableResult"},
    {"data_agent_continue", "DataAgentContinue"},
    {"data_agent_initial", "DataAgentInitial"},
    {"guidance_agent_continue", "GuidanceAgentContinue"},
    {"guidance_agent_initial", "GuidanceAgentInitial"},
    {"home_message_continue", "HomeMessageContinue"},
    {"home_message_initial", "HomeMessageInitial"},
    {"minimal_delegator_continue", "MinimalDelegatorContinue"},
    {"minimal_delegator_initial", "MinimalDelegatorInitial"},
    {"minimal_delegator_system", "MinimalDelegatorSystem"},
    {"minimal_tool_user_continue", "MinimalToolUserContinue"},
    {"minimal_tool_user_guidance_initial", "MinimalToolUserGuidanceInitial"},
    {"minimal_tool_user_initial", "MinimalToolUserInitial"},
    {"minimal_tool_user_system", "MinimalToolUserSystem"},
    {"merge", "Merge"},
    {"message", "Message"},
    {"orchestration_system", "OrchestrationSystem"},
    {"pole_generation", "PoleGeneration"},
    {"redteam_check", "RedteamCheck"},
    {"sample_requests_spreadsheet", "SampleRequestsSpreadsheet"},
    {"sample_requests_plot", "SampleRequestsPlot"},
    {"sample_requests_agent", "SampleRequestsAgent"},
    {"suggested_guidance", "SuggestedGuidance"},
    {"sql_explanation", "SqlExplanation"},
    {"synthetic_generation", "SyntheticGeneration"},
    {"table_map", "TableMap"},
}};
}  // namespace

// The number 34 (no key) and anything beyond have no name.
std::string_view key_name(PromptKey key) {
  auto i = static_cast<std::size_t>(key);
  // The bounds check turns a number past the table into an empty view instead of an invalid read.
  return i < KEYS.size() ? KEYS[i].snake : std::string_view();
}
std::string_view key_camel_name(PromptKey key) {
  auto i = static_cast<std::size_t>(key);
  return i < KEYS.size() ? KEYS[i].camel : std::string_view();
}

std::optional<PromptKey> prompt_key_from_str(std::string_view text) {
  // The comparison is case-sensitive, so "Filter" is not found here. The row index found is cast
  // straight to the key.
  for (std::size_t i = 0; i < KEYS.size(); ++i)
    if (KEYS[i].snake == text) return static_cast<PromptKey>(i);
  return std::nullopt;
}

std::expected<PromptKey, std::string> prompt_key_from_camel(std::string_view text) {
  for (std::size_t i = 0; i < KEYS.size(); ++i)
    if (KEYS[i].camel == text) return static_cast<PromptKey>(i);
  // Built only after the scan has failed. The names are listed in table order, each in backquotes,
  // so the message follows the table when rows change.
  std::string msg = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += KEYS[i].camel;
    msg += '`';
  }
  return std::unexpected(std::move(msg));
}

}  // namespace ondrix::prompts
