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

// What the driver of one candidate is built from.
struct DriverBuild {
  const DriverChoice* choice = nullptr;
  SamplingParams sampling;
  GoogleThinking thinking;  // Google only
};
// The driver of one candidate, with a new HTTP client of its own; every provider's factory sits
// in one table here, so a program that links the library as an archive has them all.
std::unique_ptr<Driver> build_driver(const DriverBuild& build);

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
