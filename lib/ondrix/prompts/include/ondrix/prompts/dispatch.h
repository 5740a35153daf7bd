// The single road from a prompt key and its JSON parameters to a prompt and its text. This is
// what the LLM pipeline calls for every request, system prompt and chat-history entry.
//
//   auto text = ondrix::prompts::prompt_text(key, params);          // prompt of a request
//   auto p    = ondrix::prompts::prompt(key, params);                // system prompt, history
//   auto cb   = ondrix::blocks::compile::compiled_blocks(*p);
//
// Every failure of the dispatcher is InvalidPromptParams {key: snake_case name, message:
// "invalid prompt params"}; prompt_text reports a compile failure as HydrationError naming the
// key. Nothing here keeps state; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ondrix/prompts/blocks.h"
#include "ondrix/prompts/error.h"
#include "ondrix/prompts/keys.h"
#include "ondrix/prompts/records.h"

namespace ondrix::prompts {

inline constexpr std::string_view kInvalidPromptParams = "invalid prompt params";

// Parameters nested deeper than this (arrays and objects), or holding a string or member name
// that is not valid UTF-8, are refused as invalid parameters before any decoding.
inline constexpr std::size_t kMaxParamsDepth = 128;

// Decodes the key's record from `params`, checks it where the key needs it and renders it.
error::PromptResult<blocks::Prompt> prompt(PromptKey key, Json params);

// prompt() followed by compile_prompt(); a CompileError becomes HydrationError {key, message}.
error::PromptResult<std::string> prompt_text(PromptKey key, Json params);

// Validates the eleven pieces of `data` the agent system prompts rely on, in a fixed order.
error::PromptResult<void> check_agent_system_params(PromptKey key,
                                                    const AgentSystemPromptParams& params);

// Runs `decoder` on `value`; any failure becomes InvalidPromptParams for `key`.
template <class T>
error::PromptResult<T> decode_params(PromptKey key, const Json& value,
                                     Decoded<T> (*decoder)(const Json&)) {
  auto r = decoder(value);
  if (!r)
    return std::unexpected(
        error::PromptCompileError::invalid_params(key_name(key), kInvalidPromptParams));
  return std::move(*r);
}

// Reads one piece of `data` by key (a missing key reads as null) with its decoder.
error::PromptResult<std::vector<std::string>> decode_data_text_list(PromptKey key, const Json& data,
                                                                    std::string_view member);
error::PromptResult<std::vector<ChatHistoryEntry>> decode_data_conversation_history(
    PromptKey key, const Json& data);
error::PromptResult<TableMapEntry> decode_data_dataset_map(PromptKey key, const Json& data);

// Parses parameter text (for tools and tests). Malformed JSON, invalid UTF-8, a member name given
// twice in one object and nesting beyond kMaxParamsDepth give a DecodeError describing the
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
