// One request from prompt key to response, and the collaborators it runs with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrix/activity.h"
#include "ondrix/cloud.h"
#include "ondrix/driver.h"
#include "ondrix/policy.h"
#include "retry/retry.h"
#include "tasks/tasks.h"

namespace ondrix {

// The tries of one driver within a request.
inline constexpr veltrane::retry::RetryConfig DRIVER_RETRY{1000, 2.0, 5};

// The collaborators of the pipeline; the process-wide set uses the real ones, tests their own.
struct Services {
  const billing::CloudApi* cloud = nullptr;
  billing::KeyCache* keys = nullptr;
  activity::ActivitySink* sink = nullptr;
  veltrane::tasks::Clock* clock = nullptr;
  veltrane::tasks::BlockingPool* pool = nullptr;
  veltrane::retry::RetryConfig driver_retry = DRIVER_RETRY;
  // The injection check's time limit; zero: derived from the retry policy (tests shorten it).
  veltrane::tasks::Millis check_time_limit{0};
  // Builds the driver list of a request; the driver policy by default.
  std::function<std::shared_ptr<const DriverList>(PromptKey, const std::optional<ThinkingConfig>&)>
      driver_lists = driver_policy::build_driver_list;
};

const Services& default_services();

// The clock of the process-wide pipeline: the real one (test builds may scale retry delays).
veltrane::tasks::Clock& pipeline_clock();

namespace inference {

struct CallInput {
  LlmArgs args;  // resolved_system_prompt_key and stream_callback set by the caller
  KeysResponse keys;
  PromptParams prompt_params;  // rendered for prompt_key, and recorded in the activity
  // Renders the prompt in place of prompt_params when set: the injection check renders from its
  // record, which shares the batch's system parameters, instead of from their encoded copy.
  std::function<error::PromptResult<std::string>()> render_prompt;
  std::string user_id;
  std::shared_ptr<const DriverList> drivers;
  std::shared_ptr<billing::CreditCell> credit_cell;
  PromptKey prompt_key = PromptKey::message;
};

// Never fails: every outcome is a response. A cancelled call returns early with whatever it has.
LlmResponse call_llm(CallInput in, const Services& svc, const veltrane::tasks::CancelToken& cancel);

}  // namespace inference

}  // namespace ondrix
