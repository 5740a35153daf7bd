/*
 * Builds provider errors and reduces them to stable codes, user texts and names. A CompletionError
 * keeps its details in the fields of its kind; classify_completion_error picks a class from the
 * kind, handing HTTP statuses on to classify_provider_status. The resulting code is a plain string
 * that activity_error_type_from_llm_error_type matches by its parts, so rewording a code can move
 * it to another activity type.
 */
#include "ondrix/errors.h"

#include <chrono>

namespace ondrix {

// An unknown code gives an empty view instead of failing, and provider_py_name relies on that to
// detect it.
std::string_view provider_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return "anthropic";
    case 1:
      return "openai";
    case 2:
      return "google";
    case 3:
      return "xai";
    case 4:
      return "bedrock";
    default:
      return {};
  }
}

std::string_view provider_py_name(std::uint8_t code) {
  auto n = provider_name(code);
  return n.empty() ? std::string_view("notreached") : n;
}

std::string_view reasoning_level_name(ReasoningLevel level) {
  switch (level) {
    case ReasoningLevel::minimal:
      return "minimal";
    case ReasoningLevel::low:
      return "low";
    case ReasoningLevel::medium:
      return "medium";
    case ReasoningLevel::high:
      return "high";
  }
  // Reached only when the value is none of the enumerators, for example after a cast from a
  // number.
  return "minimal";
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::User:
      return "User";
    case Role::Assistant:
      return "Assistant";
    case Role::System:
      return "System";
  }
  return "User";
}

// Returns a pointer to the string inside the JSON, not a copy, so it lasts only while that JSON is
// alive and unchanged. Null covers params that are not an object, a missing "content" and a
// "content" that is not a string.
const std::string* ChatMessage::content_text() const {
  const Json& params = prompt_params.value();
  if (!params.is_object()) return nullptr;
  auto it = params.find("content");
  if (it == params.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Drops the callback so that a call made with the copy does not stream into the original's
// listener.
LlmArgs LlmArgs::copy() const {
  LlmArgs c = *this;
  c.stream_callback = nullptr;
  return c;
}

double wall_seconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A present-day nanosecond count exceeds 2^53, beyond which a double no longer holds each
  // integer. Whole seconds and remainder are therefore converted apart: 1500000000 ns gives 1 +
  // 0.5 = 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace ondrix

namespace ondrix::error {

using Kind = CompletionError::Kind;

CompletionError CompletionError::request_failed(veltrane::http::Error e) {
  CompletionError c;
  c.kind = Kind::RequestFailed;
  c.http = std::move(e);
  return c;
}

CompletionError CompletionError::api(std::uint16_t status, std::string message) {
  CompletionError c;
  c.kind = Kind::Api;
  c.status = status;
  c.message = std::move(message);
  return c;
}

CompletionError CompletionError::json(std::string message) {
  CompletionError c;
  c.kind = Kind::Json;
  c.message = std::move(message);
  return c;
}

CompletionError CompletionError::no_api_key() {
  CompletionError c;
  c.kind = Kind::NoApiKey;
  return c;
}

// Reads only the fields that belong to the kind, so an error built by hand must fill those: http
// for RequestFailed, status and message for Api, key and message for InvalidPromptParams.
std::string CompletionError::display() const {
  switch (kind) {
    case Kind::RequestFailed:
      return "Request failed: " + http.message;
    case Kind::NoApiKey:
      return "No API key provided";
    case Kind::Api:
      return "API error (" + std::to_string(status) + "): " + message;
    case Kind::InvalidPromptParams:
      return "Invalid prompt params for " + key + ": " + message;
    case Kind::Json:
      return "JSON parsing error: " + message;
  }
  return {};
}

// Api errors return their status as it stands, while a failed request returns one only outside 200
// to 299: 502 comes back as 502, but a transfer cut off after 200 gives nothing.
std::optional<std::uint16_t> CompletionError::status_code() const {
  if (kind == Kind::Api) return status;
  // A transfer that broke off after a success head carries no failure status of its own.
  if (kind == Kind::RequestFailed && http.status && (*http.status < 200 || *http.status > 299))
    return http.status;
  return std::nullopt;
}

namespace {
constexpr std::string_view UNAVAILABLE =
    "The model service is temporarily unavailable. Please try again shortly.";
}

// No status at all counts as an outage, like 500 to 599. Statuses outside the listed groups, such
// as 409 or a redirect, end in the general provider_error.
Classified classify_provider_status(std::optional<std::uint16_t> status) {
  if (!status) return {"provider_unavailable", UNAVAILABLE};
  std::uint16_t s = *status;
  if (s == 400 || s == 404 || s == 422)
    return {"provider_invalid_request",
            "We couldn't process that request. Try shortening it or removing large inputs."};
  if (s == 401 || s == 403)
    return {"provider_auth_failed",
            "We couldn't authenticate the model request. Check your API key and try again."};
  if (s == 408 || s == 429)
    return {"provider_rate_limit",
            "We're temporarily rate limited. Please wait a moment and retry."};
  if (s >= 500 && s <= 599) return {"provider_unavailable", UNAVAILABLE};
  return {"provider_error", "We ran into a model service error. Please try again."};
}

Classified classify_completion_error(const CompletionError& e) {
  switch (e.kind) {
    case Kind::RequestFailed:
      // Going through status_code() keeps a success status out of the classification: a transfer
      // broken after 200 becomes provider_unavailable, where 200 itself would have fallen through
      // to provider_error.
      return e.status_code() ? classify_provider_status(e.status_code())
                             : Classified{"provider_unavailable", UNAVAILABLE};
    case Kind::NoApiKey:
      return {"no_api_key", messages::NO_API_KEY};
    case Kind::Api:
      return classify_provider_status(e.status);
    case Kind::InvalidPromptParams:
      return {"request_invalid", messages::PREPARE_FAILED};
    case Kind::Json:
      return {"provider_response_invalid",
              "The model service returned an invalid response. Please try again."};
  }
  return {"provider_error", "We ran into a model service error. Please try again."};
}

// The user text is copied into the error, so the view passed in need not outlive the call.
// Attempts start at 0, leaving the count to the caller.
LlmError make_error(std::optional<std::uint8_t> provider, std::string type, std::string message,
                    std::string_view user_message, std::optional<std::uint16_t> status) {
  LlmError e;
  e.provider = provider;
  e.error_type = std::move(type);
  e.error_message = std::move(message);
  e.user_message = std::string(user_message);
  e.status_code = status;
  e.attempts = 0;
  return e;
}

// Narrower than the provider_unavailable class: 501 is classified as unavailable but is not
// retried.
bool is_retryable_status(std::uint16_t s) {
  return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 529;
}

}  // namespace ondrix::error

namespace ondrix::types {

// The order of the tests decides, as a code may match several. The billing_ prefix wins first, so
// "billing_rate_limit" is a validation error, while "provider_rate_limit" is a rate limit.
// "provider_unavailable" and "provider_auth_failed" match none of the parts and fall to
// llm_provider_error.
ActivityErrorType activity_error_type_from_llm_error_type(std::string_view code) {
  auto has = [&](std::string_view part) { return code.find(part) != std::string_view::npos; };
  if (code.starts_with("billing_")) return ActivityErrorType::validation_error;
  if (has("rate_limit") || has("429")) return ActivityErrorType::rate_limit_error;
  if (has("timeout")) return ActivityErrorType::timeout_error;
  if (has("validation") || has("invalid") || has("prompt_hydration") || has("no_api_key"))
    return ActivityErrorType::validation_error;
  return ActivityErrorType::llm_provider_error;
}

std::string_view activity_error_type_name(ActivityErrorType t) {
  switch (t) {
    case ActivityErrorType::llm_provider_error:
      return "llm_provider_error";
    case ActivityErrorType::rate_limit_error:
      return "rate_limit_error";
    case ActivityErrorType::validation_error:
      return "validation_error";
    case ActivityErrorType::database_error:
      return "database_error";
    case ActivityErrorType::timeout_error:
      return "timeout_error";
  }
  return "llm_provider_error";
}

}  // namespace ondrix::types
