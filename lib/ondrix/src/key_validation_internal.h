// Key validation: one minimal model call with a key the user entered, through the same pipeline
// as every model call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ondrix/inference.h"

namespace ondrix::key_validation {

// The test driver of a provider text ("anthropic", "openai", "google", "xai", "bedrock",
// matched exactly), each HTTP driver with a new client; null for any other text.
std::unique_ptr<Driver> test_driver(std::string_view provider);

bool is_supported(std::string_view provider);

// The result for a provider text outside the five.
LlmBatchResponse unsupported_provider(const std::string& provider);

// The test request for the key: prompt key `message` with {"content": "test"}, the key as the
// one custom key of the provider, credential "key_validator" and a new credit cell. Nullopt
// for an unsupported provider.
std::optional<inference::CallInput> test_request(const std::string& provider, std::string api_key,
                                                 std::optional<Json> params);

// Runs the test request and returns the batch result of its one response. The activity sink's
// token stays as the last real caller set it: the validator's credential is not one.
LlmBatchResponse validate_key(const std::string& provider, std::string api_key,
                              std::optional<Json> params, const Services& svc,
                              const veltrane::tasks::CancelToken& cancel);

}  // namespace ondrix::key_validation
