// The driver for Google's generative-language API (Gemini models).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrix/driver.h"

namespace ondrix::drivers::google {

struct CandidatePart {
  std::string text;
  std::optional<bool> thought;
  std::optional<std::string> thought_signature;
};

// Appends thought texts to `thinking`, the rest to `answer` (returning those pieces in order),
// and every signature to `signature`.
std::vector<std::string> process_candidate_parts(const std::vector<CandidatePart>& parts,
                                                 std::string& answer, std::string& thinking,
                                                 std::string& signature);

struct GoogleDriverOptions {
  SamplingParams sampling;
  std::optional<std::uint32_t> thinking_budget;
  std::uint8_t model_selector = 1;  // 0 gemini-3-flash-preview, 1 gemini-3.1-flash-lite
  std::optional<ReasoningLevel> thinking_level;
};

class GoogleDriver final : public Driver {
 public:
  // `base_url` is the API origin without a trailing slash (Setting::GOOGLE_API_BASE).
  GoogleDriver(GoogleDriverOptions options, std::shared_ptr<veltrane::http::Client> client,
               std::string base_url);
  std::uint8_t provider() const override { return static_cast<std::uint8_t>(Provider::Google); }
  std::string_view model() const override;
  CompletionResult complete(const ApiKeyConfig& key, std::string prompt, const LlmArgs& args,
                            const CallContext& ctx) const override;

  // The JSON body of a request (exposed for tests of the wire form).
  std::string request_body(const std::string& prompt, const LlmArgs& args) const;

 private:
  GoogleDriverOptions options_;
  std::shared_ptr<veltrane::http::Client> client_;
  std::string base_url_;
};

// The provider origin in force: the build setting, or its test override.
std::string api_base();

}  // namespace ondrix::drivers::google
