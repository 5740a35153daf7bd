// A batch of requests after its keys arrived: every request concurrently, and the responses of
// requests that could not run.
#pragma once

#include <string>
#include <vector>

#include "ondrix/inference.h"

namespace ondrix {

namespace batch {

struct PreparedRequest {
  PromptKey prompt_key;
  LlmRequest request;
  StreamCallback stream_callback;
};

// The batch after the keys arrived: every request concurrently, responses in request order.
LlmBatchResponse run_batch(const std::string& user_id, std::vector<PreparedRequest> requests,
                           const Services& svc, const veltrane::tasks::CancelToken& cancel);

// The same error response for every request (no credential, keys not available).
LlmBatchResponse same_error_for_all(std::size_t count, const LlmError& error);
LlmError auth_missing_error();
// The response of a request that could not run at all (no stack for it, an internal failure).
LlmResponse request_not_run(const std::string& cause);
LlmError key_fetch_error(const billing::CloudRequestError& e);

}  // namespace batch
}  // namespace ondrix
