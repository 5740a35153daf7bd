/*
 * Runs a batch of model requests for one user and builds the errors handed out when a request or
 * the batch cannot go ahead. run_batch fetches the user's provider keys once, starts the injection
 * guard, turns the requests into jobs, and starts those jobs after the guard's verdict is in. A
 * failed key fetch becomes one error repeated for each request, so the caller still gets as many
 * responses as it sent requests. The jobs share the keys, a credit cell and, where their settings
 * agree, a driver list.
 */
#include "ondrix/batch.h"

#include "ondrix/errors.h"
#include "ondrix/inference.h"
#include "security/injection_guard_internal.h"
#include "tasks/fibers.h"

namespace ondrix::batch {

using billing::CloudRequestError;

// The response count matches the request count, so callers can still pair them by position; a
// count of 0 gives an empty list.
LlmBatchResponse same_error_for_all(std::size_t count, const LlmError& error) {
  LlmBatchResponse out;
  out.responses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    LlmResponse r;
    r.is_error = true;
    r.errors = {error};
    out.responses.push_back(std::move(r));
  }
  return out;
}

namespace {
// Takes the status ahead of the two texts, while make_error wants it last. The message holds the
// technical detail and `user` the wording meant for the person.
LlmError batch_error(std::string type, std::uint16_t status, std::string message,
                     std::string_view user) {
  return error::make_error(PROVIDER_NOT_REACHED, std::move(type), std::move(message), user, status);
}
}  // namespace

LlmResponse request_not_run(const std::string& cause) {
  LlmResponse r;
  r.is_error = true;
  r.errors = {error::make_error(PROVIDER_NOT_REACHED, "provider_not_reached",
                                "Request could not run: " + cause,
                                "No available model providers were reached for this request.")};
  return r;
}

LlmError auth_missing_error() {
  return batch_error("auth_missing", 401, std::string(messages::AUTH_MISSING),
                     messages::AUTH_MISSING);
}

// Picks type, status and texts from how the fetch failed. The technical message carries e.text or
// the status, while the user's text leaves those details out.
LlmError key_fetch_error(const CloudRequestError& e) {
  using Kind = CloudRequestError::Kind;
  switch (e.kind) {
    case Kind::Network:
      // A request that could not be made (a credential no header can carry) failed before the
      // network had any part in it: its text says why, without the advice about the connection.
      if (e.build_failure)
        return batch_error(
            "network_error_fetching_keys", 503,
            "Unable to send the request to the authentication service: " + e.text + ".",
            "The request to the authentication service could not be made. Please "
            "sign in again.");
      return batch_error("network_error_fetching_keys", 503,
                         "Unable to reach authentication service: " + e.text +
                             ". Please check your internet connection and try again.",
                         "Unable to reach authentication service. Please check your connection "
                         "and try again.");
    case Kind::Http:
      if (e.status == 429)
        return batch_error("rate_limited_fetching_keys", 429,
                           "Authentication service rate limited: HTTP 429",
                           "Too many requests to authentication service. Please wait a moment and "
                           "try again.");
      // Covers 500 to 503 and 529. A 504 or a 401 falls through to failed_to_fetch_keys below,
      // which keeps the status it came with and adds the reply's text.
      if ((e.status >= 500 && e.status <= 503) || e.status == 529)
        return batch_error("cloud_api_unavailable", e.status,
                           "Authentication service unavailable: HTTP " + std::to_string(e.status),
                           "Authentication service is temporarily unavailable. Please try again "
                           "shortly.");
      return batch_error(
          "failed_to_fetch_keys", e.status,
          "Failed to fetch API keys: HTTP " + std::to_string(e.status) + " - " + e.text,
          "Failed to fetch API keys. Please try again.");
    case Kind::Deserialization:
      return batch_error(
          "failed_to_fetch_keys", 500,
          "Failed to parse API keys response: " + e.text + ". Please contact support.",
          "Authentication service returned an invalid response. Please try again.");
  }
  return batch_error("failed_to_fetch_keys", 500, e.display(),
                     "Failed to fetch API keys. Please try again.");
}

// `svc` is captured by reference in the jobs, so it must live until run_interleaved returns; the
// user id and the token are copied.
LlmBatchResponse run_batch(const std::string& user_id, std::vector<PreparedRequest> requests,
                           const Services& svc, const veltrane::tasks::CancelToken& cancel) {
  auto keys = svc.keys->get(user_id, cancel);
  if (!keys) return same_error_for_all(requests.size(), key_fetch_error(keys.error()));
  auto credit_cell = std::make_shared<billing::CreditCell>();
  namespace guard = security::redteam;
  // Has to come before the loop below, which moves arguments, parameters and callbacks out of the
  // requests the guard is given here.
  auto check = guard::spawn_injection_guard(requests, user_id, *keys, credit_cell, svc);

  // Requests that agree on prompt key, agent driver and thinking share drivers and clients.
  std::vector<std::pair<driver_policy::DriverCacheKey, std::shared_ptr<const DriverList>>> lists;
  std::vector<std::function<LlmResponse()>> jobs;
  jobs.reserve(requests.size());
  for (auto& pr : requests) {
    LlmRequest& req = pr.request;
    // The key and the driver lookup read req.args, so both must stay ahead of the move into
    // in.args.
    driver_policy::DriverCacheKey key{pr.prompt_key, req.args.agent_driver, req.args.thinking};
    std::shared_ptr<const DriverList> drivers;
    // A list is added only when no equal key was found, so at most one entry matches and the scan
    // needs no break.
    for (const auto& [k, l] : lists)
      if (k == key) drivers = l;
    if (!drivers) {
      drivers = svc.driver_lists(pr.prompt_key, req.args.thinking);
      lists.emplace_back(std::move(key), drivers);
    }
    inference::CallInput in;
    in.args = std::move(req.args);
    in.args.stream_callback = guard::wrap_injection_guard(check, std::move(pr.stream_callback));
    if (req.system_prompt_key)
      in.args.resolved_system_prompt_key = prompts::prompt_key_from_str(*req.system_prompt_key);
    in.keys = *keys;
    in.prompt_params = std::move(req.prompt_params);
    in.user_id = user_id;
    in.drivers = std::move(drivers);
    in.credit_cell = credit_cell;
    in.prompt_key = pr.prompt_key;
    // std::function needs a copyable closure, and the shared pointer gives it one without copying
    // the input. The call moves the input out, so a job can run once.
    jobs.push_back([in = std::make_shared<inference::CallInput>(std::move(in)), &svc, cancel] {
      return inference::call_llm(std::move(*in), svc, cancel);
    });
  }
  LlmBatchResponse out;
  if (check) {
    // Up to here the jobs are closures that have not started, so any outcome other than Safe
    // returns without a single model call having been made from them.
    auto verdict = guard::await_injection_guard(check, cancel);
    if (verdict.outcome != guard::RedteamVerdict::Outcome::Safe)
      return guard::blocked_batch(verdict, jobs.size());
    out.additional_reasoning = std::move(verdict.usage);
  }
  // One task for the whole batch: every request runs on a fiber of this thread and they
  // interleave at their waits, however many there are; one that cannot get its stack fails
  // alone.
  out.responses = veltrane::tasks::run_interleaved<LlmResponse>(
      std::move(jobs), [](const std::string& cause) { return request_not_run(cause); });
  return out;
}

}  // namespace ondrix::batch
