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

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ondrix/prompts/blocks.h"
#include "ondrix/prompts/error.h"
#include "ondrix/prompts/keys.h"

namespace ondrix::prompts {

using Json = nlohmann::json;

inline constexpr std::string_view kInvalidPromptParams = "invalid prompt params";

// Parameters nested deeper than this (arrays and objects), or holding a string or member name
// that is not valid UTF-8, are refused as invalid parameters before any decoding.
inline constexpr std::size_t kMaxParamsDepth = 128;

// Decodes the key's record from `params`, checks it where the key needs it and renders it.
// The parameters are only read, never copied whole.
error::PromptResult<blocks::Prompt> prompt(PromptKey key, const Json& params);

// prompt() followed by compile_prompt(); a CompileError becomes HydrationError {key, message}.
error::PromptResult<std::string> prompt_text(PromptKey key, const Json& params);

}  // namespace ondrix::prompts
