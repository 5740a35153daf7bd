// Driver failures, their classification into error codes and user sentences, and the error
// class stored with an activity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.h"
#include "ondrix/blocks/error.h"
#include "ondrix/types.h"

namespace ondrix::error {

struct CompletionError {
  enum class Kind : std::uint8_t { RequestFailed, NoApiKey, Api, InvalidPromptParams, Json };
  Kind kind = Kind::RequestFailed;
  veltrane::http::Error http;  // RequestFailed
  std::uint16_t status = 0;    // Api
  std::string message;         // Api: the reply body; InvalidPromptParams, Json: the text
  std::string key;             // InvalidPromptParams

  static CompletionError request_failed(veltrane::http::Error e);
  static CompletionError api(std::uint16_t status, std::string message);
  static CompletionError json(std::string message);
  static CompletionError no_api_key();

  std::string display() const;
  // Api's status, or the reply status a RequestFailed carries.
  std::optional<std::uint16_t> status_code() const;
};

struct Classified {
  std::string_view code;
  std::string_view user_message;
};

Classified classify_provider_status(std::optional<std::uint16_t> status);
Classified classify_completion_error(const CompletionError& e);

// An error record that no provider call produced (attempts 0, no model).
LlmError make_error(std::optional<std::uint8_t> provider, std::string type, std::string message,
                    std::string_view user_message,
                    std::optional<std::uint16_t> status = std::nullopt);

// The statuses that are attempted again, for drivers and the product API alike.
bool is_retryable_status(std::uint16_t status);

}  // namespace ondrix::error

namespace ondrix::types {

enum class ActivityErrorType : std::uint8_t {
  llm_provider_error = 0,
  rate_limit_error = 1,
  validation_error = 2,
  database_error = 3,
  timeout_error = 4,
};
ActivityErrorType activity_error_type_from_llm_error_type(std::string_view code);
std::string_view activity_error_type_name(ActivityErrorType t);

}  // namespace ondrix::types

namespace ondrix::messages {
// User sentences shared by several error codes.
inline constexpr std::string_view NO_API_KEY =
    "No API key is available for this request. Please add one and try again.";
inline constexpr std::string_view PREPARE_FAILED =
    "We couldn't prepare that request. Please try again.";
inline constexpr std::string_view AUTH_MISSING =
    "You are not authenticated. Please log in to continue.";
inline constexpr std::string_view INSUFFICIENT_CREDITS =
    "You're out of thinking credits. Add credits or choose a plan in Settings \u2192 Billing.";
}  // namespace ondrix::messages
