// Our AWS layer: Signature Version 4 over OpenSSL, and the two Amazon Bedrock operations this
// program uses (ListFoundationModels on the control plane, Converse on the runtime), as plain
// JSON over HTTPS through the project's HTTP client.
//
// Nothing here retries or sets a time limit of its own beyond the transfer limits the caller
// gives: each call is one attempt of the caller's retry policy. Error texts never carry a
// credential or a signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace veltrane::jsonread {
struct Shape;
}

namespace veltrane::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;  // sent and signed as x-amz-security-token
};

// The pieces of one signature, kept apart so tests can compare each step.
struct Signature {
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // hex
  std::string authorization;   // the whole Authorization header value
};

// Signs the request for `service` in `region` at time `now`: adds the host, x-amz-date (and
// x-amz-security-token) headers it signs, and Authorization. Every header already on the
// request is signed too. The URL's path is taken as sent (already percent-encoded) and encoded
// once more for the canonical request, as every service but S3 expects. Fails with a readable
// text when the URL cannot be split or a credential is not a valid header value.
std::expected<Signature, std::string> sign(http::Request& request, const Credentials& credentials,
                                           std::string_view region, std::string_view service,
                                           std::chrono::system_clock::time_point now);

// How an operation failed, in the classes a caller has to tell apart.
enum class ErrorKind : std::uint8_t {
  Construction,  // the request could not be built or signed; nothing was sent
  Timeout,       // a time limit ran out
  Dispatch,      // connection, name resolution or transport failure before a reply
  Response,      // a reply arrived but cannot be read (a 2xx that does not decode, a broken body)
  Service,       // the service answered with an error status
};

struct Error {
  ErrorKind kind = ErrorKind::Dispatch;
  std::optional<std::uint16_t> status;  // the reply's status, when one arrived
  // Service errors: the error code without namespace or suffix ("ThrottlingException"), empty
  // for an error reply whose code cannot be recognised, and the message when the body has one.
  std::string code;
  std::optional<std::string> message;
  std::string detail;  // what went wrong, for the other kinds
  // True for a service error whose code is one the operation defines.
  bool modelled = false;

  // A readable one-line text: "service error: ThrottlingException: Rate exceeded",
  // "dispatch failure: Could not connect ...", "response error: ...".
  std::string display() const;
};

// The codes each operation defines; any other code is an unmodelled service error.
const std::set<std::string, std::less<>>& list_foundation_models_errors();
const std::set<std::string, std::less<>>& converse_errors();

// Reads the error code and message of an error reply: the x-amzn-ErrorType header (anything
// from ':' on dropped), else the body's "__type" or "code" (anything up to '#' dropped); the
// message from the body's "message" or "Message".
Error service_error(const http::Response& reply, const std::set<std::string, std::less<>>& known);

struct ClientConfig {
  Credentials credentials;
  std::string region = "us-east-1";
  // Endpoints without a trailing slash; empty derives the public one from the region.
  std::string control_endpoint;  // https://bedrock.<region>.amazonaws.com
  std::string runtime_endpoint;  // https://bedrock-runtime.<region>.amazonaws.com
  // Sets the transfer limits and cancel check of each request before it is signed and sent.
  std::function<void(http::Request&)> prepare;
  // The signing clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct FoundationModelSummary {
  std::string model_id;
  std::optional<std::string> model_arn;
};

struct ConverseMessage {
  std::string role;                // "user" or "assistant"
  std::vector<std::string> texts;  // one text block each
};

struct InferenceConfig {
  std::optional<std::int32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

struct ConverseRequest {
  std::string model_id;
  std::vector<ConverseMessage> messages;
  std::optional<std::vector<std::string>> system;  // text blocks
  InferenceConfig inference;
};

struct ConverseOutput {
  // Absent when the reply has no "output"; `is_message` false for an output that is not a
  // message. The texts of the message's text blocks, in order; other blocks are skipped.
  bool has_output = false;
  bool is_message = false;
  std::vector<std::string> texts;
  struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
  };
  std::optional<Usage> usage;
  std::optional<std::string> stop_reason;
};

// The JSON body of a Converse request, members in the order the service model lists them.
std::string converse_body(const ConverseRequest& request);

class BedrockClient {
 public:
  BedrockClient(ClientConfig config, std::shared_ptr<http::Client> http);

  std::expected<std::vector<FoundationModelSummary>, Error> list_foundation_models() const;
  std::expected<ConverseOutput, Error> converse(const ConverseRequest& request) const;

  std::string control_endpoint() const;
  std::string runtime_endpoint() const;

 private:
  std::expected<http::Response, Error> send(http::Request request) const;
  // Sends, and reads a 2xx reply as a JSON object; an error reply is a service error with
  // the operation's `known` codes.
  struct JsonReply {
    std::uint16_t status = 0;
    nlohmann::json body;
  };
  // The reply is read by the record reader with the operation's `shape`.
  std::expected<JsonReply, Error> call(http::Request request,
                                       const std::set<std::string, std::less<>>& known,
                                       const jsonread::Shape& shape) const;
  ClientConfig config_;
  std::shared_ptr<http::Client> http_;
};

}  // namespace veltrane::aws
