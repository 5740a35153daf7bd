// The dispatcher's helpers that renderers, the developer tool and tests share: record decoding
// with the dispatcher's error, the checks of the agent system parameters and parameter parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/prompts/dispatch.h"
#include "records_internal.h"

namespace ondrix::prompts {

// Validates the eleven pieces of `data` the agent system prompts rely on, in a fixed order.
error::PromptResult<void> check_agent_system_params(PromptKey key,
                                                    const AgentSystemPromptParams& params);
// The same checks on the pieces as members of `data`.
error::PromptResult<void> check_agent_system_data(PromptKey key, const Json& data);

// Runs `decoder` on `value`; any failure becomes InvalidPromptParams for `key`.
template <class T>
error::PromptResult<T> decode_params(PromptKey key, const Json& value,
                                     Decoded<T> (*decoder)(const Json&)) {
  auto r = decoder(value);
  if (!r)
    return std::unexpected(
        error::PromptCompileError::invalid_params(key_name(key), INVALID_PROMPT_PARAMS));
  return std::move(*r);
}

// The text of the injection check's prompt from its record: the same text and errors as
// prompt_text(redteam_check, ...) of the record's encoding (where that passes the nesting bound,
// which the encoding's own level can push it past), without encoding and decoding the
// system parameters again (their `data` is read where the record shares it).
error::PromptResult<std::string> redteam_prompt_text(RedteamCheckPromptParams params);

// Reads one piece of `data` by key (a missing key reads as null) with its decoder.
error::PromptResult<std::vector<std::string>> decode_data_text_list(PromptKey key, const Json& data,
                                                                    std::string_view member);
error::PromptResult<std::vector<ChatHistoryEntry>> decode_data_conversation_history(
    PromptKey key, const Json& data);
error::PromptResult<TableMapEntry> decode_data_dataset_map(PromptKey key, const Json& data);

// Parses parameter text (for tools and tests). Malformed JSON, invalid UTF-8, a member name given
// twice in one object and nesting beyond MAX_PARAMS_DEPTH give a DecodeError describing the
// problem.
Decoded<Json> parse_params(std::string_view text);

// Deepest nesting of arrays and objects in `v`, counted without recursion (0 for a scalar).
std::size_t json_depth(const Json& v);

namespace security::redteam {

// Nothing when the prompt text is empty or white space only; otherwise the record with the
// untrimmed text, the given system parameters and an empty switch map.
std::optional<RedteamCheckPromptParams> redteam_prompt_params_from_system(
    std::string prompt, std::optional<AgentSystemPromptParams> system_params);

}  // namespace security::redteam
}  // namespace ondrix::prompts
