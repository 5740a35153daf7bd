// The builders of the activity records of model calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondrix/activity.h"

namespace ondrix::activity {

AgentActivity build_llm_activity(const Completion& completion, PromptKey prompt_key,
                                 Json prompt_params, const LlmArgs& args, std::uint8_t provider,
                                 double credits, const std::string& model,
                                 std::optional<std::string> chat_id,
                                 std::optional<std::string> message_id);

std::optional<AgentActivity> build_llm_error_activity(const std::vector<LlmError>& errors,
                                                      PromptKey prompt_key, Json prompt_params,
                                                      const LlmArgs& args,
                                                      std::optional<std::string> activity_id);

}  // namespace ondrix::activity
