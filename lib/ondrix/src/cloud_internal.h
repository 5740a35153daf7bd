// The product-API pieces that only the pipeline and its tests call: reply decoding, the key
// fetch, and the credit check and deduction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jsonread/jsonread.h"
#include "ondrix/cloud.h"

namespace ondrix::billing {

// Strict reading of a product-API reply by the shape of its record: one JSON value with only
// whitespace after it; a member given twice in a record refused (provider names inside
// "providers" excepted); members the record does not name skipped whatever they hold.
std::expected<Json, std::string> parse_reply_json(std::string_view text,
                                                  const veltrane::jsonread::Shape& shape);

std::expected<KeysResponse, std::string> decode_keys_response(const Json& v);
// GetCreditsResponse.balance and UpdateCreditsResponse.credits_spent.
std::expected<double, std::string> decode_single_number(const Json& v, const char* member);

CloudResult<KeysResponse> fetch_api_keys(const CloudApi& api, const std::string& user_id,
                                         const veltrane::tasks::CancelToken& cancel);

CreditCheckResult check_credits(const CloudApi& api, const std::string& user_id,
                                const veltrane::tasks::CancelToken& cancel);

// Absent when the attempt may proceed.
std::optional<LlmError> credit_check_error(std::uint8_t provider, const CreditCheckResult& r);

// The deduction body: {"cost_usd": price (null when not finite), "inference_id": id}.
std::string deduction_body(double price, const std::string& activity_id);

std::expected<double, LlmError> deduct_credits(const CloudApi& api, const std::string& user_id,
                                               double price, const std::string& activity_id,
                                               std::uint8_t provider, const std::string& model,
                                               const veltrane::tasks::CancelToken& cancel);

}  // namespace ondrix::billing
