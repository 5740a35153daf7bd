/*
 * Turns the two Bedrock operations into signed HTTP requests and reads the JSON replies back into
 * plain structs. Each operation builds its URL and body and hands them to call, which has send
 * prepare, sign and transmit the request, then splits on the status: outside 200 to 299 becomes a
 * service error, the rest has to parse as a JSON object. Replies are read through one shared set
 * of shapes, so a field has to be named in its shape as well as looked up by the operation.
 * Failures come back as one Error type whose kind tells how far the request got.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "aws/aws.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "jsonread/jsonread.h"

namespace veltrane::aws {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The service signs both endpoints under one name; the runtime's signing name is "bedrock" too.
constexpr std::string_view SIGNING_NAME = "bedrock";

std::string strip_code(std::string code) {
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

// The replies' shapes, for the record reader: what a shape does not name is skipped.
using jsonread::Shape;
Shape record(std::vector<jsonread::Member> members) {
  return {
      .kind = Shape::Kind::Record, .members = std::move(members), .repeats = Shape::Repeats::Named};
}
// Keeps the address of `element`, not a copy, so the argument has to outlive the returned shape; a
// temporary would leave a dangling pointer.
Shape list(const Shape& element) { return {.kind = Shape::Kind::List, .element = &element}; }

// In place: the members point at each other.
struct ReplyShapes {
  // Copying or moving this struct would leave the new shapes pointing into the old object, so it
  // is built once where it stays. A nested shape is declared above the one that refers to it, as
  // members are initialised in declaration order.
  Shape error =
      record({{"__type", nullptr}, {"code", nullptr}, {"message", nullptr}, {"Message", nullptr}});
  Shape model = record({{"modelId", nullptr}, {"modelArn", nullptr}});
  Shape models = list(model);
  Shape model_list = record({{"modelSummaries", &models}});
  Shape text = record({{"text", nullptr}});
  Shape texts = list(text);
  Shape message = record({{"content", &texts}});
  Shape output = record({{"message", &message}});
  Shape usage = record({{"inputTokens", nullptr}, {"outputTokens", nullptr}});
  Shape converse = record({{"output", &output}, {"usage", &usage}, {"stopReason", nullptr}});
};
// A thread may still read a reply while the process exits.
const ReplyShapes& reply_shapes() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive at once.
  static const base::NoDestructor<ReplyShapes> held;
  return *held;
}

// Text that cannot be read gives nullopt. A value that was read need not be an object, so callers
// test for that before looking up members.
std::optional<json> parse(std::string_view body, const Shape& shape) {
  auto read = jsonread::read(body, shape);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Maps the HTTP client's failure kinds to the classes of this layer, keeping its message as the
// detail and its status if there is one.
Error from_transport(const http::Error& e) {
  Error out;
  out.detail = e.message;
  out.status = e.status;
  switch (e.kind) {
    case http::ErrorKind::Build:
      out.kind = ErrorKind::Construction;
      break;
    case http::ErrorKind::Timeout:
      out.kind = ErrorKind::Timeout;
      break;
    case http::ErrorKind::Body:
      // A broken body counts as a reply only when a status was received; without one, nothing is
      // known to have arrived and it is a dispatch failure.
      out.kind = e.status ? ErrorKind::Response : ErrorKind::Dispatch;
      break;
    default:
      out.kind = ErrorKind::Dispatch;
  }
  return out;
}

Error response_error(std::uint16_t status, std::string detail) {
  Error e;
  e.kind = ErrorKind::Response;
  e.status = status;
  e.detail = std::move(detail);
  return e;
}

// A 32-bit float written in its own shortest form, so 0.7f goes out as 0.7 and not as the
// double nearest to it.
json float_json(float f) {
  // JSON has no number for these, and the library would write null for them, so they go out as
  // strings.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // With no precision given, to_chars writes the fewest digits that read back as the same float.
  // 0.7f becomes "0.7", which is then parsed as the double 0.7; a direct conversion would give
  // about 0.699999988.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// Nullopt means the count is missing or not an integer, 12.0 included. A negative count is read as
// 0.
std::optional<std::uint32_t> token_count(const json& usage, const char* name) {
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer holds for signed and unsigned values alike, so the unsigned case is taken
  // out first and the rest can be read as signed.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  return static_cast<std::uint32_t>(v < 0 ? 0 : v);
}

}  // namespace

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::Construction:
      return "failed to construct request: " + detail;
    case ErrorKind::Timeout:
      return "timeout: " + detail;
    case ErrorKind::Dispatch:
      return "dispatch failure: " + detail;
    case ErrorKind::Response:
      return "response error: " + detail;
    case ErrorKind::Service:
      break;
  }
  // Only service errors get here. A modelled one shows its bare code; any other also shows the
  // status, as in "service error: unhandled error (no error code, status 503)". The message
  // follows when there is one.
  std::string out = "service error: ";
  if (modelled) {
    out += code;
  } else {
    out += "unhandled error (" + (code.empty() ? std::string("no error code") : code) +
           ", status " + std::to_string(status.value_or(0)) + ")";
  }
  if (message) out += ": " + *message;
  return out;
}

const std::set<std::string, std::less<>>& list_foundation_models_errors() {
  static const base::NoDestructor<std::set<std::string, std::less<>>> codes(
      std::set<std::string, std::less<>>{"AccessDeniedException", "InternalServerException",
                                         "ThrottlingException", "ValidationException"});
  return *codes;
}

const std::set<std::string, std::less<>>& converse_errors() {
  static const base::NoDestructor<std::set<std::string, std::less<>>> codes(
      std::set<std::string, std::less<>>{
          "AccessDeniedException", "InternalServerException", "ModelErrorException",
          "ModelNotReadyException", "ModelTimeoutException", "ResourceNotFoundException",
          "ServiceUnavailableException", "ThrottlingException", "ValidationException"});
  return *codes;
}

// Works with whatever the reply offers: an unreadable body still gives an error with the status,
// and with the code if the header has it. The header wins over the body for the code, while the
// message comes only from the body.
Error service_error(const http::Response& reply, const std::set<std::string, std::less<>>& known) {
  Error e;
  e.kind = ErrorKind::Service;
  e.status = reply.status;
  auto body = parse(reply.body, reply_shapes().error);
  if (auto h = reply.header("x-amzn-ErrorType"); h && !h->empty()) {
    e.code = strip_code(std::string(*h));
  } else if (body && body->is_object()) {
    // A name that is present but does not hold a string is passed over, so "code" is still tried
    // when "__type" is null or a number.
    for (const char* name : {"__type", "code"}) {
      auto it = body->find(name);
      if (it != body->end() && it->is_string()) {
        e.code = strip_code(it->get<std::string>());
        break;
      }
    }
  }
  if (body && body->is_object()) {
    for (const char* name : {"message", "Message"}) {
      auto it = body->find(name);
      if (it != body->end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
  }
  // An empty code is in neither operation's set, so a reply without a recognisable code stays
  // unmodelled.
  e.modelled = known.contains(e.code);
  return e;
}

std::string converse_body(const ConverseRequest& request) {
  // ordered_json keeps members in the order they are added; the plain json type would sort them by
  // name.
  ordered_json body;
  auto messages = ordered_json::array();
  for (const auto& m : request.messages) {
    ordered_json msg;
    msg["role"] = m.role;
    auto content = ordered_json::array();
    for (const auto& t : m.texts) content.push_back(ordered_json{{"text", t}});
    msg["content"] = std::move(content);
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  // An engaged but empty list is still sent, as "system": []; only an absent one leaves the member
  // out.
  if (request.system) {
    auto system = ordered_json::array();
    for (const auto& t : *request.system) system.push_back(ordered_json{{"text", t}});
    body["system"] = std::move(system);
  }
  // Collected apart so that the member is left out altogether when no limit is set, instead of
  // going out as an empty object.
  ordered_json inference = ordered_json::object();
  if (request.inference.max_tokens) inference["maxTokens"] = *request.inference.max_tokens;
  if (request.inference.temperature)
    inference["temperature"] = float_json(*request.inference.temperature);
  if (request.inference.top_p) inference["topP"] = float_json(*request.inference.top_p);
  if (!inference.empty()) body["inferenceConfig"] = std::move(inference);
  // Writes compact text. Bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw on them.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

BedrockClient::BedrockClient(ClientConfig config, std::shared_ptr<http::Client> http)
    : config_(std::move(config)), http_(std::move(http)) {}

// A configured endpoint is used as it stands, and the operation's path, which starts with '/', is
// appended directly.
std::string BedrockClient::control_endpoint() const {
  if (!config_.control_endpoint.empty()) return config_.control_endpoint;
  return "https://bedrock." + config_.region + ".amazonaws.com";
}

std::string BedrockClient::runtime_endpoint() const {
  if (!config_.runtime_endpoint.empty()) return config_.runtime_endpoint;
  return "https://bedrock-runtime." + config_.region + ".amazonaws.com";
}

// Takes the request by value, because signing adds headers to it and the caller's copy should not
// change.
std::expected<http::Response, Error> BedrockClient::send(http::Request request) const {
  // Has to run before signing: the signature covers the headers, method, URL and body, so a later
  // change to them would make the service reject the request.
  if (config_.prepare) config_.prepare(request);
  auto now = config_.now ? config_.now() : std::chrono::system_clock::now();
  auto signed_ = sign(request, config_.credentials, config_.region, SIGNING_NAME, now);
  if (!signed_) {
    Error e;
    e.kind = ErrorKind::Construction;
    e.detail = signed_.error();
    return std::unexpected(std::move(e));
  }
  auto reply = http_->send(request);
  if (!reply) return std::unexpected(from_transport(reply.error()));
  return std::move(*reply);
}

// The status is judged before the body, so an error reply is never reported as undecodable. A
// redirect that reaches this point is a service error too.
std::expected<BedrockClient::JsonReply, Error> BedrockClient::call(
    http::Request request, const std::set<std::string, std::less<>>& known,
    const jsonread::Shape& shape) const {
  ASSIGN_OR_RETURN(auto reply, send(std::move(request)));
  if (reply.status < 200 || reply.status > 299) return std::unexpected(service_error(reply, known));
  auto body = parse(reply.body, shape);
  if (!body || !body->is_object())
    return std::unexpected(response_error(reply.status, "the reply is not a JSON object"));
  return JsonReply{reply.status, std::move(*body)};
}

// A missing or null list means no models and gives an empty vector, while a value of another type
// is an error.
std::expected<std::vector<FoundationModelSummary>, Error> BedrockClient::list_foundation_models()
    const {
  http::Request req;
  req.method = "GET";
  req.url = control_endpoint() + "/foundation-models";
  ASSIGN_OR_RETURN(
      auto reply, call(std::move(req), list_foundation_models_errors(), reply_shapes().model_list));
  const json* body = &reply.body;
  std::vector<FoundationModelSummary> out;
  auto list = body->find("modelSummaries");
  if (list == body->end() || list->is_null()) return out;
  if (!list->is_array())
    return std::unexpected(response_error(reply.status, "modelSummaries is not a list"));
  for (const auto& s : *list) {
    // One entry without a string modelId fails the whole call, so callers do not get a silently
    // shortened list. A missing or odd modelArn merely leaves that field unset.
    auto id = s.is_object() ? s.find("modelId") : s.end();
    if (!s.is_object() || id == s.end() || !id->is_string())
      return std::unexpected(response_error(reply.status, "a model summary has no modelId"));
    FoundationModelSummary m;
    m.model_id = id->get<std::string>();
    if (auto arn = s.find("modelArn"); arn != s.end() && arn->is_string())
      m.model_arn = arn->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<ConverseOutput, Error> BedrockClient::converse(const ConverseRequest& request) const {
  http::Request req;
  req.method = "POST";
  // The model id is percent-encoded here for the URL as sent; sign encodes the path a second time,
  // for the canonical request only.
  req.url = runtime_endpoint() + "/model/" + http::percent_encode(request.model_id) + "/converse";
  req.headers = {{"content-type", "application/json"}};
  req.body = converse_body(request);
  ASSIGN_OR_RETURN(auto reply, call(std::move(req), converse_errors(), reply_shapes().converse));
  const json* body = &reply.body;
  ConverseOutput out;
  // A null output counts as absent. An output object without a message object sets has_output but
  // leaves is_message false, so the caller can tell the cases apart.
  if (auto o = body->find("output"); o != body->end() && !o->is_null()) {
    if (!o->is_object())
      return std::unexpected(response_error(reply.status, "output is not an object"));
    out.has_output = true;
    if (auto m = o->find("message"); m != o->end() && m->is_object()) {
      out.is_message = true;
      // A message with no content member is accepted and leaves texts empty; content of another
      // type, null included, is an error.
      auto content = m->find("content");
      if (content != m->end() && !content->is_array())
        return std::unexpected(response_error(reply.status, "message content is not a list"));
      if (content != m->end())
        for (const auto& block : *content) {
          if (!block.is_object()) continue;
          auto t = block.find("text");
          if (t != block.end() && t->is_string()) out.texts.push_back(t->get<std::string>());
        }
    }
  }
  // Usage may be missing, but once it is an object both counts are required: {"inputTokens": 5}
  // alone fails the call, even though the texts were read.
  if (auto u = body->find("usage"); u != body->end() && u->is_object()) {
    auto in = token_count(*u, "inputTokens");
    auto outc = token_count(*u, "outputTokens");
    if (!in || !outc)
      return std::unexpected(response_error(reply.status, "usage lacks its token counts"));
    out.usage = ConverseOutput::Usage{*in, *outc};
  }
  if (auto r = body->find("stopReason"); r != body->end() && r->is_string())
    out.stop_reason = r->get<std::string>();
  return out;
}

}  // namespace veltrane::aws
