// The drivers of the providers besides Google: Anthropic's messages API, the chat-completions
// APIs of OpenAI and xAI, and Amazon Bedrock through our AWS layer.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aws/aws.h"
#include "ondrix/driver.h"
#include "tasks/fibers.h"

namespace ondrix::drivers {

namespace anthropic {

class AnthropicDriver final : public Driver {
 public:
  // `model_index`: 0 sonnet, 1 opus, 2 haiku. `base_url` is the API origin without a trailing
  // slash (Setting::ANTHROPIC_API_BASE).
  AnthropicDriver(SamplingParams params, std::optional<ThinkingConfig> thinking,
                  std::uint8_t model_index, std::shared_ptr<veltrane::http::Client> client,
                  std::string base_url);
  std::uint8_t provider() const override { return static_cast<std::uint8_t>(Provider::Anthropic); }
  std::string_view model() const override;
  CompletionResult complete(const ApiKeyConfig& key, std::string prompt, const LlmArgs& args,
                            const CallContext& ctx) const override;
  std::string request_body(const std::string& prompt, const LlmArgs& args) const;

 private:
  SamplingParams params_;
  std::optional<ThinkingConfig> thinking_;
  std::uint8_t model_index_;
  std::shared_ptr<veltrane::http::Client> client_;
  std::string base_url_;
};

std::string api_base();

}  // namespace anthropic

namespace chat {

// What tells the two chat-completions dialects apart.
struct Dialect {
  Provider provider;
  std::string_view max_tokens_member;   // "max_completion_tokens" or "max_tokens"
  bool ask_stream_usage = false;        // send stream_options.include_usage
  std::string (*api_base)() = nullptr;  // the origin in force (build setting or test override)
};

// What a chat-completions stream has given so far: each payload that decodes as a chunk hands
// its delta to the callback (awaited) and appends it; the last usage seen wins.
class StreamState {
 public:
  StreamState(Provider provider, const std::function<void(std::string)>& callback)
      : provider_(provider), callback_(callback) {}
  void on_payload(std::string_view payload);
  std::string text;
  types::Tally usage;

 private:
  Provider provider_;
  const std::function<void(std::string)>& callback_;
};

// A driver of a chat-completions API (OpenAI, xAI): one POST to /v1/chat/completions.
class ChatCompletionsDriver final : public Driver {
 public:
  ChatCompletionsDriver(const Dialect& dialect, SamplingParams params, std::uint8_t model_index,
                        std::shared_ptr<veltrane::http::Client> client, std::string base_url);
  std::uint8_t provider() const override { return static_cast<std::uint8_t>(dialect_.provider); }
  std::string_view model() const override;
  CompletionResult complete(const ApiKeyConfig& key, std::string prompt, const LlmArgs& args,
                            const CallContext& ctx) const override;
  std::string request_body(const std::string& prompt, const LlmArgs& args) const;

 private:
  const Dialect& dialect_;
  SamplingParams params_;
  std::uint8_t model_index_;
  std::shared_ptr<veltrane::http::Client> client_;
  std::string base_url_;
};

// A driver of the dialect with a new HTTP client of its own, at the origin in force.
std::unique_ptr<Driver> make_driver(const Dialect& dialect, SamplingParams params,
                                    std::uint8_t model_index);

}  // namespace chat

// Model indexes: OpenAI 0 gpt-5-nano, 1 gpt-5-mini; xAI 0 grok-4-0709, 1 grok-4-fast-reasoning,
// 2 grok-4-fast-non-reasoning, 3 grok-4.3.
namespace openai {
extern const chat::Dialect DIALECT;
std::string api_base();
}  // namespace openai

namespace xai {
extern const chat::Dialect DIALECT;
std::string api_base();
}  // namespace xai

namespace bedrock {

inline constexpr std::string_view PENDING_MODEL = "bedrock-pending";
inline constexpr std::string_view REGION = "us-east-1";

// The Bedrock model table: the index is the price key.
const std::vector<std::string>& model_table();

struct Endpoints {
  std::string control;  // empty: the public endpoint of the region
  std::string runtime;
};
// The endpoints in force: the build settings, or their test overrides.
Endpoints endpoints();

// The model ids an account offers, kept per (access key id, region) for the life of the
// process once a listing succeeded. One listing per key runs at a time; keys never wait for
// each other.
class ModelCache {
 public:
  using Lister = std::function<std::expected<std::set<std::string>, error::CompletionError>()>;
  std::expected<std::set<std::string>, error::CompletionError> get(const std::string& access_key,
                                                                   const std::string& region,
                                                                   const Lister& list);

 private:
  struct Entry {
    // Held across the key's listing by a request's fiber, so other fibers of its batch park on
    // it instead of blocking their thread.
    veltrane::tasks::Mutex mu;
    std::optional<std::set<std::string>> models;
  };
  std::mutex mu_;  // guards the map only, never held across a wait
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> entries_;
};
ModelCache& available_models_cache();

struct BedrockOptions {
  Endpoints endpoints;
  ModelCache* cache = nullptr;  // the process-wide one when null
  // The signing clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class BedrockDriver final : public Driver {
 public:
  BedrockDriver(std::vector<std::string> preferred_models, SamplingParams params,
                BedrockOptions options = {});
  std::uint8_t provider() const override { return static_cast<std::uint8_t>(Provider::Bedrock); }
  std::string_view model() const override;
  CompletionResult complete(const ApiKeyConfig& key, std::string prompt, const LlmArgs& args,
                            const CallContext& ctx) const override;

 private:
  std::expected<std::string, error::CompletionError> resolve(const ApiKeyConfig& key,
                                                             const CallContext& ctx) const;
  std::vector<std::string> preferred_;
  SamplingParams params_;
  BedrockOptions options_;
  std::string region_{REGION};
  // A set-once cell: 0 empty, 1 being stored, 2 set. Readers look only at 2; a store that finds
  // the cell taken is dropped, so storing never waits.
  mutable std::atomic<int> resolved_state_{0};
  mutable std::string resolved_model_;
};

// The status and message of a failed listing.
std::pair<std::uint16_t, std::string> map_list_models_error(const veltrane::aws::Error& e);
// Keeps the Claude models (and their global profiles) of a listing.
std::set<std::string> claude_models(const std::vector<veltrane::aws::FoundationModelSummary>& l);

}  // namespace bedrock

}  // namespace ondrix::drivers
