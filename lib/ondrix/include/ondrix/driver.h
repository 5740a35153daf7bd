// The one interface every provider driver implements, and the pieces the drivers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

// Splits a server-sent-events body into the payloads of its "data: " lines.
class SseLineReader {
 public:
  // Feeds one received piece; returns the payloads completed by it, in order.
  std::vector<std::string> feed(std::string_view piece);
  // The body ended: a non-empty unfinished line counts as a last line.
  std::vector<std::string> finish();
  bool done() const { return done_; }

 private:
  void take_line(std::string_view line, std::vector<std::string>& out);
  std::string buffer_;
  bool done_ = false;
};

// Transfer limits of provider requests: the drivers set no overall time limit, but a stalled
// connection or a runaway body must not hold a request forever.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{300'000};
  std::size_t max_body_bytes = 64u << 20;
};
TransferLimits provider_limits();

// Whole seconds and nanoseconds between two readings; zero when `end` lies before `start`.
std::pair<std::uint64_t, std::uint32_t> split_duration(std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::time_point end);

}  // namespace drivers::types
}  // namespace ondrix
