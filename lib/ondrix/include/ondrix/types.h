// The records an LLM request travels in, from the decoded request to the batch result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/prompts/dispatch.h"
#include "ondrix/prompts/keys.h"

namespace ondrix {

using Json = nlohmann::json;  // objects are maps sorted by key
using prompts::PromptKey;
// Prompt parameters: read-only, shared by copies, checked once where they were made.
using prompts::PromptParams;

// Provider codes; 5 means no provider was reached.
enum class Provider : std::uint8_t { Anthropic = 0, OpenAI = 1, Google = 2, XAI = 3, Bedrock = 4 };
inline constexpr std::uint8_t PROVIDER_NOT_REACHED = 5;

// "anthropic", "openai", "google", "xai", "bedrock"; empty for any other code.
std::string_view provider_name(std::uint8_t code);
// The Python form: the names above, "notreached" for code 5.
std::string_view provider_py_name(std::uint8_t code);

enum class ReasoningLevel : std::uint8_t { minimal = 0, low = 1, medium = 2, high = 3 };
std::string_view reasoning_level_name(ReasoningLevel level);

enum class Role : std::uint8_t { User = 0, Assistant = 1, System = 2 };
std::string_view role_name(Role role);

struct ThinkingConfig {
  std::optional<bool> enabled;
  std::optional<ReasoningLevel> level;
  std::optional<std::uint32_t> budget_tokens;
  bool operator==(const ThinkingConfig&) const = default;
};

struct ChatMessage {
  Role role = Role::User;
  PromptKey prompt_key = PromptKey::message;
  PromptParams prompt_params;
  std::optional<std::string> thinking;
  std::optional<std::string> thought_signature;

  // The string under "content" of prompt_params; nullptr when there is none.
  const std::string* content_text() const;
};

// Receives streamed text pieces; returns once the receiver has handled the piece. Shared and
// immutable: copies call the same receiver.
using StreamCallback = std::shared_ptr<const std::function<void(std::string)>>;

struct LlmArgs {
  std::optional<PromptParams> system_prompt_params;
  std::optional<std::vector<ChatMessage>> chat_history;
  std::optional<ThinkingConfig> thinking;
  std::optional<std::string> dataset_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> parent_activity_id;
  std::string agent_driver;
  std::optional<std::string> query;
  std::optional<Json> metadata;

  // Filled by the pipeline, never read from Python.
  std::optional<PromptKey> resolved_system_prompt_key;
  StreamCallback stream_callback;
  std::optional<std::string> compiled_system_prompt;
  std::optional<std::vector<ChatMessage>> compiled_history;

  // A copy without the stream callback.
  LlmArgs copy() const;
};

struct LlmRequest {
  std::string prompt_key;  // snake_case text, resolved by the batch call
  PromptParams prompt_params;
  std::optional<std::string> system_prompt_key;
  LlmArgs args;
};

// ---- provider keys ------------------------------------------------------------------------

enum class KeyOrigin : std::uint8_t { system = 0, custom = 1 };

struct ApiKeyConfig {
  std::optional<std::string> api_key;
  std::optional<Json> params;
  std::optional<std::string> fallback_api_key;
  KeyOrigin key_origin = KeyOrigin::system;
};

struct KeysResponse {
  bool is_custom_keys = false;
  std::map<std::string, ApiKeyConfig> providers;
};

// ---- results ------------------------------------------------------------------------------

enum class BillingMode : std::uint8_t { credits = 0, custom_keys = 1 };

struct Usage {
  std::string model;
  std::uint32_t in_tokens = 0;
  std::uint32_t out_tokens = 0;
  double price = 0.0;
  std::optional<std::uint32_t> cache_5m, cache_1h, cache_read;
  double credits = 0.0;
  BillingMode billing_mode = BillingMode::credits;
};

struct Completion {
  std::string output;
  double timestamp = 0.0;
  std::string model;
  std::int64_t duration_ns = 0;
  Usage usage;
  std::optional<std::vector<ChatMessage>> chat_history;
  std::optional<std::string> thinking_trace;
  std::optional<std::string> thought_signature;
  std::string inference_id;
};

struct LlmError {
  std::optional<std::uint8_t> provider;
  std::optional<std::string> model;
  std::string error_type;
  std::optional<std::string> error_message;
  std::optional<std::string> user_message;
  std::optional<std::uint16_t> status_code;
  std::uint32_t attempts = 0;
};

// The summary of the activity recorded for a request.
struct ActivityData {
  std::string activity_id;
  std::string activity_type;
  std::optional<std::string> parent_activity_id;
  double started_at = 0.0;
  std::optional<double> completed_at;
  std::optional<std::int64_t> duration_ns;
  double credits = 0.0;
  std::optional<std::string> dataset_id;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> agent_driver;
  std::optional<bool> is_error;
  std::optional<std::string> error_type;
  std::optional<std::string> prompt_key;
  std::optional<std::string> query;
  std::optional<Json> metadata;
};

struct LlmResponse {
  bool is_error = true;
  std::vector<LlmError> errors;
  std::optional<Completion> completion;
  std::optional<ActivityData> activity_data;
};

struct LlmBatchResponse {
  std::vector<LlmResponse> responses;
  std::optional<Usage> additional_reasoning;
};

// Seconds since the Unix epoch, fraction included.
double wall_seconds();

}  // namespace ondrix
