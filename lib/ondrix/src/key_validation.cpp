/*
 * Tests a provider key by sending one tiny prompt through the ordinary model call. test_request
 * builds the driver list, key and prompt; validate_key swaps in a sink that ignores token updates
 * and passes both to call_llm. A provider text that test_driver does not know ends in an error
 * result before any call is made.
 */
#include "activity/written.h"
#include "drivers/providers_internal.h"
#include "key_validation_internal.h"
#include "ondrix/batch.h"
#include "ondrix/google.h"

namespace ondrix::key_validation {
namespace {

constexpr std::string_view VALIDATOR = "key_validator";

// One output token is enough to see whether the provider accepts the key. Caching is a parameter
// because the Bedrock driver is built without it and the others with it.
driver_policy::SamplingPlan key_test_plan(bool prompt_cache) {
  driver_policy::SamplingPlan p;
  p.temperature = 1.0;
  p.max_tokens = 1;
  p.prompt_cache = prompt_cache;
  return p;
}

// Passes activities on but keeps the token: see validate_key.
class KeepTokenSink final : public activity::ActivitySink {
 public:
  explicit KeepTokenSink(activity::ActivitySink& inner) : inner_(inner) {}
  // call_llm updates the token on each of its return paths, success or failure, and for this
  // request it would pass the validator's name.
  void update_jwt(std::string) override {}
  void submit(activity::AgentActivity a) override { inner_.submit(std::move(a)); }
  void submit(activity::AgentActivity a, activity::WrittenMetadata&& m) override {
    inner_.submit(std::move(a), std::move(m));
  }

 private:
  // Not owned: the wrapped sink must outlive this one.
  activity::ActivitySink& inner_;
};

}  // namespace

// Must name the same texts as test_driver. Matching is exact, so "OpenAI" is not supported.
bool is_supported(std::string_view provider) {
  return provider == "anthropic" || provider == "openai" || provider == "google" ||
         provider == "xai" || provider == "bedrock";
}

std::unique_ptr<Driver> test_driver(std::string_view provider) {
  const SamplingParams common = key_test_plan(true).params();
  if (provider == "anthropic")
    return std::make_unique<drivers::anthropic::AnthropicDriver>(
        common, std::nullopt, 2, veltrane::http::make_client(), drivers::anthropic::api_base());
  if (provider == "openai") return drivers::chat::make_driver(drivers::openai::DIALECT, common, 0);
  if (provider == "google") {
    drivers::google::GoogleDriverOptions o;
    o.sampling = common;
    o.model_selector = 1;
    return std::make_unique<drivers::google::GoogleDriver>(o, veltrane::http::make_client(),
                                                           drivers::google::api_base());
  }
  if (provider == "xai") return drivers::chat::make_driver(drivers::xai::DIALECT, common, 3);
  if (provider == "bedrock") {
    // Entry 2 is preferred over entry 0, as in bedrock({2, 0}) of the policy lists.
    const auto& table = drivers::bedrock::model_table();
    drivers::bedrock::BedrockOptions o;
    o.endpoints = drivers::bedrock::endpoints();
    return std::make_unique<drivers::bedrock::BedrockDriver>(
        std::vector<std::string>{table[2], table[0]}, key_test_plan(false).params(), std::move(o));
  }
  return nullptr;
}

// Shaped like a normal result, with one response, so callers of validate_key need no special case.
LlmBatchResponse unsupported_provider(const std::string& provider) {
  return batch::same_error_for_all(
      1, error::make_error(PROVIDER_NOT_REACHED, "invalid_provider",
                           "Unsupported provider: " + provider, "Unsupported provider.", 400));
}

std::optional<inference::CallInput> test_request(const std::string& provider, std::string api_key,
                                                 std::optional<Json> params) {
  auto driver = test_driver(provider);
  if (!driver) return std::nullopt;
  auto drivers = std::make_shared<DriverList>();
  drivers->push_back(std::move(driver));
  inference::CallInput in;
  in.args.agent_driver = std::string(VALIDATOR);
  ApiKeyConfig k;
  k.api_key = std::move(api_key);
  k.params = std::move(params);
  // A custom origin keeps call_llm from checking or deducting credits. With no fallback key set,
  // the plan has a single entry.
  k.key_origin = KeyOrigin::custom;
  in.keys.is_custom_keys = true;
  // The map key has to equal the driver's provider_name, or build_attempt_plan records a skip and
  // the key is not tried.
  in.keys.providers[provider] = std::move(k);
  in.prompt_params = Json{{"content", "test"}};
  in.user_id = std::string(VALIDATOR);
  in.drivers = std::move(drivers);
  in.credit_cell = std::make_shared<billing::CreditCell>();
  in.prompt_key = PromptKey::message;
  return in;
}

LlmBatchResponse validate_key(const std::string& provider, std::string api_key,
                              std::optional<Json> params, const Services& svc,
                              const veltrane::tasks::CancelToken& cancel) {
  auto in = test_request(provider, std::move(api_key), std::move(params));
  if (!in) return unsupported_provider(provider);
  // A copy, so the swapped sink affects this call alone; both locals live until call_llm has
  // returned.
  Services keep = svc;
  KeepTokenSink sink(*svc.sink);
  keep.sink = &sink;
  LlmBatchResponse out;
  out.responses.push_back(inference::call_llm(std::move(*in), keep, cancel));
  return out;
}

}  // namespace ondrix::key_validation
