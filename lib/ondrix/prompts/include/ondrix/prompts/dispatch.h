// The single road from a prompt key and its JSON parameters to a prompt and its text. This is
// what the LLM pipeline calls for every request, system prompt and chat-history entry.
//
//   auto text = ondrix::prompts::prompt_text(key, params);          // prompt of a request
//   auto p    = ondrix::prompts::prompt(key, params);                // system prompt, history
//   auto cb   = ondrix::blocks::compile::compiled_blocks(*p);
//
// The pipeline carries PromptParams, checked once where they were made (converted from Python,
// say), so its renders never walk the parameters again; the Json entries check them first.
//
// Every failure of the dispatcher is InvalidPromptParams {key: snake_case name, message:
// "invalid prompt params"}; prompt_text reports a compile failure as HydrationError naming the
// key. Nothing here keeps state; any thread may call it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ondrix/blocks/blocks.h"
#include "ondrix/blocks/error.h"
#include "ondrix/prompts/keys.h"

namespace ondrix::prompts {

using Json = nlohmann::json;

inline constexpr std::string_view INVALID_PROMPT_PARAMS = "invalid prompt params";

// Parameters nested deeper than this (arrays and objects), or holding a string or member name
// that is not valid UTF-8, are refused as invalid parameters before any decoding.
inline constexpr std::size_t MAX_PARAMS_DEPTH = 128;

// Parameters already known to pass that refusal: nested no deeper than MAX_PARAMS_DEPTH and valid
// UTF-8 in every string and member name. Only check_params and prechecked_params make one and the
// value is read-only from then on, so whoever holds it need not walk it again; copies share the
// one value.
class CheckedParams {
 public:
  const Json& value() const noexcept { return *value_; }
  // The value itself, for records that keep it beyond one call (they share it, never copy it).
  const std::shared_ptr<const Json>& shared() const noexcept { return value_; }

 private:
  friend std::optional<CheckedParams> check_params(Json params);
  friend CheckedParams prechecked_params(Json params);
  friend class PromptParams;
  explicit CheckedParams(std::shared_ptr<const Json> value) : value_(std::move(value)) {}
  std::shared_ptr<const Json> value_;
};

// Nothing when `params` would be refused as invalid parameters for its nesting or its UTF-8.
std::optional<CheckedParams> check_params(Json params);

// For makers that refuse what the check refuses while they build the value (the Python
// converter, the strict parameter reader): the value is taken as checked without the walk.
// Builds with assertions walk it all the same. Anything else goes through check_params.
CheckedParams prechecked_params(Json params);

// Parameters as a request, its system prompt or a history entry carry them through the pipeline:
// one read-only value that copies share, with the verdict of the check made once where the
// parameters were made. Parameters that were refused still read as their value (null when they
// could not be held at all), for the records that show them; every render of them fails as the
// check would.
class PromptParams {
 public:
  PromptParams();                      // null, accepted
  PromptParams(Json params);           // NOLINT: checked here, once
  PromptParams(CheckedParams params);  // NOLINT: checked before
  // Parameters held without the check: they read as `value`, and every render of them fails as
  // refused parameters do. For parameters refused before they could be held whole (null), and
  // for parameters that are only shown while their prompt is rendered from elsewhere.
  static PromptParams unchecked(Json value);

  const Json& value() const noexcept { return checked_ ? checked_->value() : *unchecked_; }
  // Nothing when refused.
  const CheckedParams* checked() const noexcept { return checked_ ? &*checked_ : nullptr; }

 private:
  std::optional<CheckedParams> checked_;
  std::shared_ptr<const Json> unchecked_;  // the value when there is no checked_
};

// A PromptParams is written into JSON (an activity record, say) as its value.
void to_json(Json& out, const PromptParams& params);

// Decodes the key's record from `params`, checks it where the key needs it and renders it.
// The parameters are only read, never copied whole.
error::PromptResult<blocks::Prompt> prompt(PromptKey key, const Json& params);
// The same for parameters checked before: the walk over every value is not repeated.
error::PromptResult<blocks::Prompt> prompt(PromptKey key, const CheckedParams& params);
// The same for parameters the pipeline carries: refused ones fail, checked ones are not walked.
error::PromptResult<blocks::Prompt> prompt(PromptKey key, const PromptParams& params);

// prompt() followed by compile_prompt(); a CompileError becomes HydrationError {key, message}.
error::PromptResult<std::string> prompt_text(PromptKey key, const Json& params);
error::PromptResult<std::string> prompt_text(PromptKey key, const CheckedParams& params);
error::PromptResult<std::string> prompt_text(PromptKey key, const PromptParams& params);

}  // namespace ondrix::prompts
