// Sign-in requests with retry, and the two sign-in commands over them.
#include "signin.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <source_location>

#include "app_state.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "command_table.h"
#include "desktop/build_stamp.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "jsonread/jsonread.h"
#include "pelmora/pelmora.h"
#include "retry/retry.h"
#include "settings/settings.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

using nlohmann::ordered_json;
using quennet::Level;

// Waits between attempts, in milliseconds. Used once each as written they add up to 18 000 ms, so
// a command may spend 18 s waiting on top of the time its attempts take.
constexpr std::array<std::uint64_t, 5> AUTH_RETRY_DELAYS_MS = {500, 1500, 3000, 5000, 8000};
constexpr std::size_t EXCERPT_LIMIT = 512;
constexpr std::string_view SIGNUP_PATH = "/auth/sessions/signup";
constexpr std::string_view CHECK_EMAIL_PATH = "/auth/sessions/check-email";
constexpr std::string_view OS_NAME = "linux";
// Without a product API address there is nothing to sign in against.
constexpr std::string_view SIGN_IN_UNAVAILABLE = "Sign-in is not available in this build";

// One failed attempt, with what its log record needs.
struct AttemptFailure {
  // This part alone leaves post_json_with_retry; the other fields serve the retry decision and the
  // log.
  AuthCommandError error;
  // The retry loop's predicate reads this and nothing else to decide on another attempt.
  bool retryable = false;
  // Marks a 2xx reply that could not be read or decoded, which gets a log record of its own.
  bool parse_failure = false;
  std::string body;  // what the log says of a failed reply's body
};

// The kind also settles whether status_failure marks an attempt for retry: 408, 429 and 500 to 599
// are temporary and share one kind. Example: 503 gives ServiceUnavailable and is retried, while
// 404 falls through to Unexpected and is final.
AuthErrorKind classify_status(std::uint16_t s) {
  if (s == 403) return AuthErrorKind::Forbidden;
  if (s == 422) return AuthErrorKind::InvalidInput;
  if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return AuthErrorKind::ServiceUnavailable;
  return AuthErrorKind::Unexpected;
}

// A failed reply is described by its size only: what a server or a proxy puts in an error page
// (an echo of the request, a token) must not reach the log that log sync ships.
std::string withheld_body(std::string_view body) {
  return "<" + std::to_string(body.size()) + " bytes>";
}

// The message holds just the status, as in "HTTP 503", because it travels on to the page; the body
// is reduced to its size before it is stored.
AttemptFailure status_failure(std::uint16_t status, std::string_view body) {
  AuthErrorKind kind = classify_status(status);
  return {{kind, status, "HTTP " + std::to_string(status)},
          kind == AuthErrorKind::ServiceUnavailable,
          false,
          withheld_body(body)};
}

// Never retryable: the server has already answered with success, so sending the request again
// could repeat what it did. The prefix put on here is cut off again by post_json_with_retry when
// it logs the failure, so the two texts must stay the same.
AttemptFailure parse_failure(std::uint16_t status, const std::string& why) {
  return {{AuthErrorKind::Unexpected, status, "Response parse failed: " + why}, false, true, {}};
}

// Makes one request and sorts the outcome into decoded data or an AttemptFailure. It neither waits
// nor repeats; post_json_with_retry does that from the retryable flag. The body is serialised anew
// on each attempt from the same JSON value.
std::expected<ordered_json, AttemptFailure> attempt(const SignInTransport& t,
                                                    const std::string& url,
                                                    const ordered_json& body,
                                                    std::string_view action, std::uint32_t number,
                                                    const ReplyDecoder& decode) {
  dsk_log(Level::Trace, "[auth] request start",
          {{"action", action}, {"attempt", number}, {"url", veltrane::url::loggable(url)}});
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"}};
  // By default dump throws on text that is not valid UTF-8. With the replace handler a bad byte in
  // a name or host name becomes the replacement character and the request still goes out.
  request.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  request.total_timeout = t.attempt_timeout;
  request.max_body_bytes = t.max_reply_bytes;
  // The lambda holds its own copy of the cancel object, so the check does not refer back to the
  // transport.
  request.cancelled = [cancel = t.cancel] { return cancel.cancelled(); };
  auto reply = t.client->send(request);
  if (!reply) {
    const http::Error& e = reply.error();
    // A reply head arrived but its body could not be read: the status decides, unless a time
    // limit ran out (a reply that trickles), which is a time-out like any other.
    if (e.status && e.kind != http::ErrorKind::Timeout) {
      // A success status with a broken body counts as a parse failure, so it is not sent again.
      // With any other status the empty body passed below makes the log show "<0 bytes>".
      if (*e.status >= 200 && *e.status <= 299)
        return std::unexpected(parse_failure(*e.status, e.message));
      return std::unexpected(status_failure(*e.status, ""));
    }
    // Only a request that never reached the server is sent again: a sign-up the server may
    // have acted on (a connection closed after the send, an empty reply) is not repeated.
    bool network = e.kind == http::ErrorKind::Timeout ||
                   (e.kind == http::ErrorKind::Connect && !e.request_sent);
    // No usable status exists on this path, so the transport's message is the only detail. One
    // flag sets both kind and retryable: NetworkUnavailable is retried, Unexpected is not.
    return std::unexpected(
        AttemptFailure{{network ? AuthErrorKind::NetworkUnavailable : AuthErrorKind::Unexpected,
                        std::nullopt, e.message},
                       network});
  }
  // A redirect status that gets this far is not a success: 302 goes to status_failure and ends as
  // Unexpected without a retry.
  if (reply->status >= 200 && reply->status <= 299) {
    auto decoded = decode(reply->body);
    if (!decoded) return std::unexpected(parse_failure(reply->status, decoded.error()));
    return std::move(*decoded);
  }
  return std::unexpected(status_failure(reply->status, reply->body));
}

// The value at `key` when it is a string; nothing for absent or null; an error otherwise.
std::expected<ordered_json, std::string> optional_text(const nlohmann::json& record,
                                                       const char* key) {
  // Absent and null both become an explicit null, so the decoded reply has the key either way and
  // callers need not test for it.
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return ordered_json(nullptr);
  if (!it->is_string())
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return ordered_json(it->get<std::string>());
}

std::expected<ordered_json, std::string> required(const nlohmann::json& record, const char* key,
                                                  nlohmann::json::value_t type,
                                                  std::string_view type_name) {
  // Unlike optional_text, a null that is present fails here, as a wrong type and not as a missing
  // field. The message names the field and the expected type but leaves out the value, which may
  // be a token.
  auto it = record.find(key);
  if (it == record.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (it->type() != type)
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected " +
                           std::string(type_name));
  return ordered_json(*it);
}

using jsonread::Shape;
// Built on first use and never destroyed, so a request still running at exit can go on using it.
// The member names must stay in step with the keys decode_signup_response reads.
const Shape& signup_shape() {
  static const base::NoDestructor<Shape> held(
      Shape{.kind = Shape::Kind::Record,
            .members = {{"access_token", &jsonread::strict_shape()},
                        {"refresh_token", &jsonread::strict_shape()}},
            .repeats = Shape::Repeats::Named});
  return *held;
}
// Lists the six keys decode_check_email_response reads, the optional ones too, so a new field
// there needs an entry here.
const Shape& check_email_shape() {
  static const base::NoDestructor<Shape> held(
      Shape{.kind = Shape::Kind::Record,
            .members = {{"is_new_user", &jsonread::strict_shape()},
                        {"requires_authentication", &jsonread::strict_shape()},
                        {"email_request_id", &jsonread::strict_shape()},
                        {"access_token", &jsonread::strict_shape()},
                        {"refresh_token", &jsonread::strict_shape()},
                        {"auth_reason", &jsonread::strict_shape()}},
            .repeats = Shape::Repeats::Named});
  return *held;
}

// A reply that does not read is named by the kind of failure and its place: the reader's own
// text quotes the reply, which may be cut inside a token.
std::expected<nlohmann::json, std::string> read_object(std::string_view body, const Shape& shape) {
  auto value = jsonread::read_detailed(body, shape);
  if (!value) return std::unexpected(jsonread::describe_quietly(value.error()));
  // Without this check an array would pass on to the decoders, where find on a non-object yields
  // end and the error would wrongly speak of a missing field.
  if (!value->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*value);
}

// The token writer process_sign_in_context installs. The commands reach it only through the
// context's save_tokens, so a context with another writer never touches this store.
std::expected<void, std::string> save_with_store(std::string_view access,
                                                 std::string_view refresh) {
  return pelmora::AUTH->save(access, refresh, std::nullopt);
}

// A value of another type counts as absent here; rejecting it with an error is left to the
// argument decoders registered with the commands.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ordered_json text_or_null(const nlohmann::json& args, const char* key) {
  if (auto v = text_arg(args, key)) return *v;
  return nullptr;
}

// A failed save fails the whole command although the server has already accepted the request. The
// request is not repeated, since this runs after the retry loop has ended.
std::expected<void, AuthCommandError> save_reply_tokens(const SignInContext& context,
                                                        std::string_view action,
                                                        const std::string& access,
                                                        const std::string& refresh) {
  auto saved = context.save_tokens(access, refresh);
  if (saved) return {};
  dsk_log(Level::Error, "[auth] token save failed", {{"action", action}, {"error", saved.error()}});
  return std::unexpected(AuthCommandError{AuthErrorKind::Unexpected, std::nullopt,
                                          "Token save failed: " + saved.error()});
}

std::expected<void, AuthCommandError> require_api(const SignInContext& context) {
  if (!context.api_base.empty()) return {};
  return std::unexpected(
      AuthCommandError{AuthErrorKind::Unexpected, std::nullopt, std::string(SIGN_IN_UNAVAILABLE)});
}

// Works on a copy, so a client made here lasts for this call and is not put back into the context.
// A client already set in the context is used as it is.
SignInTransport transport_for_call(const SignInContext& context) {
  SignInTransport t = context.transport;
  if (!t.client) t.client = http::make_client();
  return t;
}

// Success keeps the member order of the ordered value. An error is converted to plain JSON, which
// sorts its keys, so the page gets kind, message, status and not the order to_json wrote.
void answer_sign_in(CommandCall& call,
                    const std::expected<nlohmann::ordered_json, AuthCommandError>& result) {
  if (result)
    call.reply->resolve_ordered(*result);
  else
    call.reply->reject(nlohmann::json(result.error().to_json()));
}

// The keys are spelled as the page sends them; signup passes roleDetail on to the server as
// role_detail.
std::expected<void, std::string> decode_signup_args(const nlohmann::json& args,
                                                    std::string_view command) {
  TRY(require_text(args, command, "email"));
  for (auto key : {"name", "role", "roleDetail"}) TRY(allow_text_or_null(args, command, key));
  return {};
}

std::expected<void, std::string> decode_check_email_args(const nlohmann::json& args,
                                                         std::string_view command) {
  return require_text(args, command, "email");
}

}  // namespace

// These strings reach both the page and the log fields, so changing one changes what the page has
// to match on.
std::string_view kind_text(AuthErrorKind kind) {
  switch (kind) {
    case AuthErrorKind::NetworkUnavailable:
      return "network_unavailable";
    case AuthErrorKind::ServiceUnavailable:
      return "service_unavailable";
    case AuthErrorKind::Forbidden:
      return "forbidden";
    case AuthErrorKind::InvalidInput:
      return "invalid_input";
    case AuthErrorKind::Unexpected:
      return "unexpected";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new kind has no case.
  return "unexpected";
}

// A null status tells the page that the failure carries no HTTP status. The message is made valid
// UTF-8 first, since transport or store text may not be, and serialising invalid text throws by
// default.
ordered_json AuthCommandError::to_json() const {
  ordered_json j;
  j["kind"] = kind_text(kind);
  j["status"] = status ? ordered_json(*status) : ordered_json(nullptr);
  j["message"] = utf8::to_lossy(message);
  return j;
}

std::string body_excerpt(std::string_view text) { return utf8::excerpt(text, EXCERPT_LIMIT); }

// Runs attempt until it succeeds, fails for good or the schedule gives up, then logs the last
// failure once and returns its error part. The transport's client and clock are dereferenced, so
// both must be set; transport_for_call supplies a missing client. The call blocks its thread
// through the attempts and the waits between them.
std::expected<ordered_json, AuthCommandError> post_json_with_retry(const SignInTransport& transport,
                                                                   const std::string& url,
                                                                   const ordered_json& body,
                                                                   std::string_view action,
                                                                   const ReplyDecoder& decode) {
  static const base::NoDestructor<retry::Schedule> schedule(retry::Schedule::table(
      std::vector<std::uint64_t>(AUTH_RETRY_DELAYS_MS.begin(), AUTH_RETRY_DELAYS_MS.end())));
  auto result = retry::with_retry(
      *schedule, *transport.clock, transport.cancel,
      [&](std::uint32_t number) { return attempt(transport, url, body, action, number, decode); },
      [](const AttemptFailure& f) { return f.retryable; },
      [&](const retry::Retry& r, const AttemptFailure& f) {
        quennet::ExtraMap fields = {{"action", action},
                                    {"attempt", r.attempt},
                                    {"delay_ms", r.delay_ms},
                                    {"kind", kind_text(f.error.kind)}};
        // With a status the message would only repeat it, as in "HTTP 503", so the text is logged
        // just for failures without one.
        if (f.error.status)
          fields["status"] = *f.error.status;
        else
          fields["error"] = f.error.message;
        dsk_log(Level::Warn, "[auth] retrying request", std::move(fields));
      });
  if (result) return *result;
  const AttemptFailure& f = result.error();
  // Tested before the status, because a parse failure carries one too (its 2xx) and would
  // otherwise be logged as a failed request with status 200.
  if (f.parse_failure) {
    dsk_log(
        Level::Error, "[auth] response parse failed",
        {{"action", action},
         {"error", f.error.message.substr(std::string_view("Response parse failed: ").size())}});
  } else if (f.error.status) {
    dsk_log(Level::Error, "[auth] request failed",
            {{"action", action},
             {"status", *f.error.status},
             {"kind", kind_text(f.error.kind)},
             {"body", f.body}});
  } else {
    dsk_log(Level::Error, "[auth] request failed",
            {{"action", action}, {"error", f.error.message}, {"kind", kind_text(f.error.kind)}});
  }
  return std::unexpected(f.error);
}

// Both tokens are mandatory. A body with access_token alone fails with "missing field
// `refresh_token`", which attempt turns into a parse failure. Just these two keys are copied, so
// other fields of the reply go no further.
std::expected<ordered_json, std::string> decode_signup_response(std::string_view body) {
  ASSIGN_OR_RETURN(auto record, read_object(body, signup_shape()));
  ordered_json out;
  for (const char* key : {"access_token", "refresh_token"}) {
    ASSIGN_OR_RETURN(out[key], required(record, key, nlohmann::json::value_t::string, "a string"));
  }
  return out;
}

// The two flags must be booleans, while the other four may be absent. A reply holding only the
// flags yields six keys, four of them null, and check_email counts on all six being there.
std::expected<ordered_json, std::string> decode_check_email_response(std::string_view body) {
  ASSIGN_OR_RETURN(auto record, read_object(body, check_email_shape()));
  ordered_json out;
  for (const char* key : {"is_new_user", "requires_authentication"}) {
    ASSIGN_OR_RETURN(out[key],
                     required(record, key, nlohmann::json::value_t::boolean, "a boolean"));
  }
  for (const char* key : {"email_request_id", "access_token", "refresh_token", "auth_reason"}) {
    ASSIGN_OR_RETURN(out[key], optional_text(record, key));
  }
  return out;
}

std::string normalise_email(std::string_view email) {
  std::string_view trimmed = utf8::trim_white_space(email);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

SignInContext process_sign_in_context() {
  SignInContext c;
  // The request paths start with a slash, so trailing ones are removed below: "host//" becomes
  // "host" and joins to "host/auth/sessions/signup". A setting of "/" alone ends up empty, which
  // require_api treats as no address.
  c.api_base = settings::value(settings::Setting::PRODUCT_API_BASE);
  while (c.api_base.ends_with('/')) c.api_base.pop_back();
  const MachineIdRecord& id = MACHINE_ID_RECORD();
  c.machine_id = id.machine_id;
  c.hostname = host_name_value();
  c.app_version = std::string(BUILD_STAMP().app_version);
  // Test builds may shorten the per-attempt limit so that time-outs can be driven end to end.
  if (auto ms = settings::test_override_ms("AUTH_ATTEMPT_TIMEOUT_MS"))
    c.transport.attempt_timeout = *ms;
  c.save_tokens = save_with_store;
  return c;
}

// Returns null on success instead of the reply, so the new tokens go to the store and are not
// handed to the page.
std::expected<ordered_json, AuthCommandError> signup(const SignInContext& context,
                                                     const nlohmann::json& args) {
  TRY(require_api(context));
  ordered_json request;
  request["email"] = text_or_null(args, "email");
  request["name"] = text_or_null(args, "name");
  request["role"] = text_or_null(args, "role");
  request["role_detail"] = text_or_null(args, "roleDetail");
  request["machine_id"] = context.machine_id;
  request["os"] = OS_NAME;
  request["hostname"] = context.hostname;
  request["app_version"] = context.app_version;
  ASSIGN_OR_RETURN(auto reply, post_json_with_retry(transport_for_call(context),
                                                    context.api_base + std::string(SIGNUP_PATH),
                                                    request, "signup", decode_signup_response));
  // The decoder has already checked that both are strings, so these conversions cannot throw.
  TRY(save_reply_tokens(context, "signup", reply["access_token"].get<std::string>(),
                        reply["refresh_token"].get<std::string>()));
  return ordered_json(nullptr);
}

std::expected<ordered_json, AuthCommandError> check_email(const SignInContext& context,
                                                          const nlohmann::json& args) {
  // A missing address becomes empty text and gets the same answer as a blank one. This check comes
  // before require_api, so an empty address is reported as invalid input even where sign-in is
  // unavailable.
  std::string email = normalise_email(text_arg(args, "email").value_or(""));
  if (email.empty())
    return std::unexpected(
        AuthCommandError{AuthErrorKind::InvalidInput, std::nullopt, "Email is required"});
  TRY(require_api(context));
  ordered_json request;
  request["email"] = email;
  request["machine_id"] = context.machine_id;
  request["os"] = OS_NAME;
  request["hostname"] = context.hostname;
  request["app_version"] = context.app_version;
  ASSIGN_OR_RETURN(auto reply,
                   post_json_with_retry(transport_for_call(context),
                                        context.api_base + std::string(CHECK_EMAIL_PATH), request,
                                        "check_email", decode_check_email_response));
  // The decoder writes both keys, so neither lookup inserts. That matters because an ordered
  // object keeps its members in a vector, and an insert by the second lookup could move the
  // element the first reference names.
  const ordered_json& access = reply["access_token"];
  const ordered_json& refresh = reply["refresh_token"];
  // Tokens are saved only as a pair. With one of them null nothing is stored, and the command
  // still succeeds with the reply as decoded.
  if (access.is_string() && refresh.is_string())
    TRY(save_reply_tokens(context, "check_email", access.get<std::string>(),
                          refresh.get<std::string>()));
  return reply;
}

void register_sign_in_commands(CommandTable& table) {
  using enum CommandMode;
  // The context is built inside each call, so no state passes from one command to the next.
  table.add({"signup", Peer, decode_signup_args, [](CommandCall& call) {
               answer_sign_in(call, signup(process_sign_in_context(), call.args));
             }});
  table.add({"check_email", Peer, decode_check_email_args, [](CommandCall& call) {
               answer_sign_in(call, check_email(process_sign_in_context(), call.args));
             }});
}

}  // namespace veltrane::desktop
