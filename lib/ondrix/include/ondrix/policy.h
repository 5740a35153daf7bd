// Which models may answer each prompt key, with which sampling, and the driver lists a batch
// builds from that policy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrix/driver.h"

namespace ondrix::driver_policy {

struct DriverChoice {
  Provider provider = Provider::Google;
  std::uint8_t model_selector = 0;           // Google, OpenAI
  std::vector<std::uint8_t> bedrock_models;  // Bedrock: indexes into its model table, in order
};

struct GoogleThinking {
  std::optional<std::uint32_t> budget;
  std::optional<ReasoningLevel> level;
};

struct DriverPolicy {
  SamplingPlan plan;
  std::optional<SamplingPlan> bedrock_plan;
  std::vector<DriverChoice> candidates;
  GoogleThinking google_thinking;
};

const DriverPolicy& policy(PromptKey key);

// The thinking the Google candidates of a request use.
GoogleThinking resolve_google_thinking(const DriverPolicy& p,
                                       const std::optional<ThinkingConfig>& thinking);

// Builds the driver of one candidate. The Google driver is built in; the other providers' drivers
// register their factory here. A candidate whose provider has no factory is left out of a list.
struct DriverBuild {
  const DriverChoice* choice = nullptr;
  SamplingParams sampling;
  GoogleThinking thinking;  // Google only
};
using DriverFactory = std::function<std::unique_ptr<Driver>(const DriverBuild&)>;
void register_driver_factory(Provider provider, DriverFactory factory);

// One new driver per candidate, in candidate order, each HTTP driver with a client of its own.
std::shared_ptr<const DriverList> build_driver_list(PromptKey key,
                                                    const std::optional<ThinkingConfig>& thinking);

struct DriverCacheKey {
  PromptKey prompt_key;
  std::string agent_driver;
  std::optional<ThinkingConfig> thinking;
  bool operator==(const DriverCacheKey&) const = default;
};

}  // namespace ondrix::driver_policy
