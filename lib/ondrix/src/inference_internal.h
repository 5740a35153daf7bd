// The pieces of one request that its tests drive one at a time: a driver's tries and the plan of
// which driver and key come next.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ondrix/inference.h"

namespace ondrix {

namespace retry_inference {
std::expected<Completion, LlmError> attempt_driver_with_retries(
    const Driver& driver, const ApiKeyConfig& key, const std::string& prompt, const LlmArgs& args,
    const Services& svc, const veltrane::tasks::CancelToken& cancel);
}  // namespace retry_inference

namespace inference {

struct AttemptRun {
  ApiKeyConfig key;
  std::size_t driver = 0;
};
using AttemptPlanEntry = std::variant<AttemptRun, LlmError>;  // a run, or a recorded skip

// The primary entries (custom keys) followed by the secondary ones.
std::vector<AttemptPlanEntry> build_attempt_plan(
    const DriverList& drivers, const std::map<std::string, ApiKeyConfig>& providers);

}  // namespace inference
}  // namespace ondrix
