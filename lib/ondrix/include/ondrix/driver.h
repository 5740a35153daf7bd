// The one interface every provider driver implements, and the pieces the drivers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "ondrix/errors.h"
#include "ondrix/types.h"
#include "tasks/tasks.h"

namespace ondrix {

struct SamplingParams {
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop;
  double temperature = 1.0;
  std::uint32_t max_tokens = 1000;
  bool prompt_cache = false;
};

namespace driver_policy {
struct SamplingPlan {
  std::optional<double> top_p;
  std::vector<std::string_view> stop;
  double temperature = 1.0;
  std::uint32_t max_tokens = 1000;
  bool prompt_cache = false;
  SamplingParams params() const;
};
}  // namespace driver_policy

// What a call needs besides its request: the clock for durations and the caller's cancel signal.
struct CallContext {
  veltrane::tasks::Clock* clock = nullptr;
  veltrane::tasks::CancelToken cancel;
};

using CompletionResult = std::expected<Completion, error::CompletionError>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::uint8_t provider() const = 0;
  virtual std::string_view model() const = 0;
  // One provider call. Blocks the calling thread until the reply (or stream) has been read; the
  // caller keeps key and args alive meanwhile. Several calls may run at once on one driver.
  virtual CompletionResult complete(const ApiKeyConfig& key, std::string prompt,
                                    const LlmArgs& args, const CallContext& ctx) const = 0;
};

using DriverList = std::vector<std::unique_ptr<Driver>>;

namespace drivers::types {

struct ProviderMessage {
  std::string role;  // "user", "assistant", "system"
  std::string content;
};

struct CacheControl {
  std::string type = "ephemeral";
  std::optional<std::string> ttl;
};

struct SystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<CacheControl> cache_control;
  static SystemBlock make(std::string text, bool cache, std::optional<std::string> ttl);
  nlohmann::ordered_json to_json() const;
};

// History entries in order (role names lower-cased, texts as content_text gives them, empty
// when a passed-through entry has none), then the prompt as the last "user" message.
std::vector<ProviderMessage> build_conversation(const LlmArgs& args, std::string prompt);
nlohmann::ordered_json messages_json(const std::vector<ProviderMessage>& messages);

// Transfer limits of provider requests: a stalled connection, a runaway body or a provider that
// trickles its answer must not hold a request forever. The overall limit is the one the
// providers' own client libraries default to (ten minutes), long enough for the longest answer
// a model writes at its usual pace.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{300'000};
  std::chrono::milliseconds total_timeout{600'000};
  std::size_t max_body_bytes = 64u << 20;
};
TransferLimits provider_limits();

// The system prompt as a first "system" message when present (even empty), then the
// conversation: the message list of the chat-completions providers.
std::vector<ProviderMessage> chat_messages(const LlmArgs& args, std::string prompt);

// The body text of a request record; text that is not UTF-8 is replaced, never refused.
std::string dump_body(const nlohmann::ordered_json& body);

// Gives a provider request the transfer limits and the caller's cancel signal.
void apply_limits(veltrane::http::Request& req, const CallContext& ctx);

// A provider POST with the transfer limits and the caller's cancel signal; the JSON content
// type follows the driver's own headers.
veltrane::http::Request provider_request(std::string url,
                                         std::vector<veltrane::http::Header> headers,
                                         std::string body, const CallContext& ctx);

// Sends and reads the whole reply: its text (invalid UTF-8 replaced) for a 2xx status, else
// `Api` with the status and the body text ("Unknown error" when it cannot be read), or
// `RequestFailed` when nothing came back.
std::expected<std::string, error::CompletionError> send_whole(veltrane::http::Client& client,
                                                              const veltrane::http::Request& req);

// Sends and reads a server-sent-events reply, handing each payload to `on_payload` as its line
// arrives (the next piece is read only after it returns). Errors as for send_whole; a body that
// breaks off, a stall or a cancel in the middle is `RequestFailed`.
std::expected<void, error::CompletionError> send_sse(
    veltrane::http::Client& client, const veltrane::http::Request& req, const CallContext& ctx,
    const std::function<void(std::string_view payload)>& on_payload);

// A whole reply that does not decode as the driver's record: `RequestFailed`, as the HTTP
// client reports a body it cannot decode.
error::CompletionError decode_failure(std::string what);

// The token counts of one call, as the providers report them.
struct Tally {
  std::uint32_t in = 0, out = 0;
  std::optional<std::uint32_t> cache_5m, cache_1h, cache_read;
};

// Ends a successful call: the completion, with the duration from `start` to `end`.
Completion finish(std::string text, Provider provider, std::uint8_t model_index,
                  std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end, const Tally& tally,
                  const LlmArgs& args, std::optional<std::string> thinking = std::nullopt);

// Whole seconds and nanoseconds between two readings; zero when `end` lies before `start`.
std::pair<std::uint64_t, std::uint32_t> split_duration(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point end);

}  // namespace drivers::types
}  // namespace ondrix
