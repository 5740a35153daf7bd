// Sign-in against the product API: the one retrying POST both sign-in commands use, its error
// kinds, and the commands' request building, reply decoding and token save.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {

class CommandTable;

enum class AuthErrorKind : std::uint8_t {
  NetworkUnavailable,
  ServiceUnavailable,
  Forbidden,
  InvalidInput,
  Unexpected,
};

std::string_view kind_text(AuthErrorKind kind);

struct AuthCommandError {
  AuthErrorKind kind = AuthErrorKind::Unexpected;
  std::optional<std::uint16_t> status;
  std::string message;

  // {"kind": ..., "status": number or null, "message": ...}: what the page's promise rejects with.
  nlohmann::ordered_json to_json() const;
  bool operator==(const AuthCommandError&) const = default;
};

// The first 512 characters, with "..." appended when the text was longer.
std::string body_excerpt(std::string_view text);

// Decodes a success reply's body; the error names the failure (its kind, a field name of ours,
// a byte offset) and never quotes the body, since it reaches the log and the page.
using ReplyDecoder =
    std::function<std::expected<nlohmann::ordered_json, std::string>(std::string_view body)>;

// What a call of post_json_with_retry runs with. The defaults are the product's; tests bring a
// virtual clock and shorter attempt limits.
struct SignInTransport {
  std::shared_ptr<http::Client> client;
  tasks::Clock* clock = &tasks::real_clock();
  tasks::CancelToken cancel;
  std::chrono::milliseconds attempt_timeout{30'000};
  // A success reply larger than this is undecodable; a larger failed reply counts as empty.
  std::size_t max_reply_bytes = 4 * 1024 * 1024;
};

// POSTs `body` as compact JSON, retrying 408, 429, 5xx, time-outs and failures to connect after
// 500, 1500, 3000, 5000 and 8000 ms, and decodes a 2xx reply with `decode`.
std::expected<nlohmann::ordered_json, AuthCommandError> post_json_with_retry(
    const SignInTransport& transport, const std::string& url, const nlohmann::ordered_json& body,
    std::string_view action, const ReplyDecoder& decode);

// The reply records, checked and written back in their field order (absent values as null).
std::expected<nlohmann::ordered_json, std::string> decode_signup_response(std::string_view body);
std::expected<nlohmann::ordered_json, std::string> decode_check_email_response(
    std::string_view body);

// Trimmed of Unicode white space, then fully lower-cased.
std::string normalise_email(std::string_view email);

// What the two commands need besides the page's arguments; run() takes the process's own.
struct SignInContext {
  std::string api_base;  // empty: sign-in is unavailable
  std::string machine_id;
  std::string hostname;
  std::string app_version;
  SignInTransport transport;  // a fresh client per call when `client` is empty
  // Saves the two tokens; the error is the store's text.
  std::function<std::expected<void, std::string>(std::string_view access, std::string_view refresh)>
      save_tokens;
};

SignInContext process_sign_in_context();

// The command bodies: null or the check-email reply on success, the error object on failure.
std::expected<nlohmann::ordered_json, AuthCommandError> signup(const SignInContext& context,
                                                               const nlohmann::json& args);
std::expected<nlohmann::ordered_json, AuthCommandError> check_email(const SignInContext& context,
                                                                    const nlohmann::json& args);

void register_sign_in_commands(CommandTable& table);

}  // namespace veltrane::desktop
