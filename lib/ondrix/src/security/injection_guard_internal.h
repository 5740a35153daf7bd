// The prompt-injection check of a batch: a background model call that decides, before any
// request of the batch runs, whether the delegator agent's first user turn tries to take the agent
// over, and the stream wrapper that keeps text from Python until the answer is "safe".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondrix/batch.h"
#include "ondrix/inference.h"

namespace ondrix::prompts {
struct RedteamCheckPromptParams;
}

namespace ondrix::security::redteam {

struct RedteamVerdict {
  enum class Outcome : std::uint8_t { Safe, Unsafe, Failed };
  Outcome outcome = Outcome::Unsafe;
  std::optional<Usage> usage;
  std::vector<LlmError> errors;  // Failed only: the check's own errors
};

// The shared result of one background check; every holder may wait on it.
class GuardState;
using GuardHandle = std::shared_ptr<GuardState>;  // null when the batch needs no check

// What the check sends: the request's arguments, the record of `redteam_check` it renders (its
// system parameters shared with the batch's request, never copied) and the record's encoding,
// which the check's activity records.
struct CheckRequest {
  LlmArgs args;
  std::shared_ptr<const prompts::RedteamCheckPromptParams> record;
  PromptParams prompt_params;
};

// The check of a batch, or nothing when no request is a delegator's first turn with some text.
// Undecodable parameters are skipped.
std::optional<CheckRequest> build_check_request(std::span<const batch::PreparedRequest> requests);

// The two Google drivers the check asks, in order, each with an HTTP client of its own.
std::shared_ptr<const DriverList> redteam_drivers();

// The verdict that the check's response gives.
RedteamVerdict verdict_of(const LlmResponse& response);

// The longest the check may run: what one driver's tries may take under the retry policy when
// each runs into the transfer limits (Services::check_time_limit and the test setting
// ONDRIX_CHECK_TIME_LIMIT_MS shorten it).
veltrane::tasks::Millis check_time_limit(const Services& svc);

// Runs the check to its end: the model call, its verdict and the recording of its activity
// (the check's response never reaches Python, so its activity is submitted here). Once the time
// limit has passed the call is stopped and the check fails with "injection_check_timeout".
RedteamVerdict run_redteam_check(inference::CallInput in, const Services& svc);

// Starts the check on the services' pool and returns at once; null when no check is needed.
// The check runs to its end whatever happens to the batch (it has no cancel of the batch's).
// `drivers` replaces the two Google drivers (tests).
GuardHandle spawn_injection_guard(std::span<const batch::PreparedRequest> requests,
                                  std::string user_id, KeysResponse keys,
                                  std::shared_ptr<billing::CreditCell> credit_cell,
                                  const Services& svc,
                                  std::shared_ptr<const DriverList> drivers = nullptr);

// Holds each streamed piece until the verdict and passes it on only under Safe.
StreamCallback wrap_injection_guard(const GuardHandle& guard, StreamCallback callback);

// Waits for the verdict; a null handle has none to wait for, so it counts as Safe. A cancel
// ends the wait (not the check) with Unsafe, so nothing of the batch runs.
RedteamVerdict await_injection_guard(const GuardHandle& guard,
                                     const veltrane::tasks::CancelToken& cancel = {});

// The error every request of a batch gets when the check finds an injection.
LlmError injection_detected_error();

// The batch's answer under a verdict that is not Safe: every response an error response.
LlmBatchResponse blocked_batch(const RedteamVerdict& verdict, std::size_t count);

}  // namespace ondrix::security::redteam
