// The builders of the activity records of model calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "activity/written.h"
#include "ondrix/activity.h"

namespace ondrix::activity {

// The record of a model call and its metadata, put together from the call's own values, which
// it borrows: they must outlive the metadata's writing.
struct LlmActivity {
  AgentActivity record;  // its metadata unset
  MetadataBuilder metadata;
};
LlmActivity llm_activity(const Completion& completion, PromptKey prompt_key,
                         const PromptParams& prompt_params, const LlmArgs& args,
                         std::uint8_t provider, double credits, const std::string& model,
                         std::optional<std::string> chat_id, std::optional<std::string> message_id);
LlmActivity llm_activity(const Completion&, PromptKey, PromptParams&&, const LlmArgs&, std::uint8_t,
                         double, const std::string&, std::optional<std::string>,
                         std::optional<std::string>) = delete;  // would not outlive the call

// The same record with its metadata as one tree.
AgentActivity build_llm_activity(const Completion& completion, PromptKey prompt_key,
                                 const PromptParams& prompt_params, const LlmArgs& args,
                                 std::uint8_t provider, double credits, const std::string& model,
                                 std::optional<std::string> chat_id,
                                 std::optional<std::string> message_id);

std::optional<AgentActivity> build_llm_error_activity(const std::vector<LlmError>& errors,
                                                      PromptKey prompt_key, Json prompt_params,
                                                      const LlmArgs& args,
                                                      std::optional<std::string> activity_id);

}  // namespace ondrix::activity
