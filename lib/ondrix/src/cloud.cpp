/*
 * Talks to the product API on behalf of model calls: it fetches provider keys, checks the credit
 * balance and books deductions. An operation sends a request, reads the reply under a declared
 * shape, decodes it into a typed value and retries failures that count as retryable. KeyCache
 * keeps fetched keys per user and CreditCell keeps one balance check, both letting one caller do
 * the work while others wait for it. The last functions turn failures into the LlmError a model
 * call reports. Process-wide objects are built on first use and never destroyed, and the key cache
 * also takes part in forks.
 */
#include "ondrix/cloud.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/no_destructor.h"
#include "base/try.h"
#include "cloud_internal.h"
#include "ondrix/driver.h"
#include "ondrix/errors.h"
#include "ondrix/inference.h"
#include "retry_internal.h"
#include "settings/settings.h"
#include "tasks/fork.h"

namespace ondrix::billing {

using veltrane::tasks::CancelToken;
using Kind = CloudRequestError::Kind;

namespace {
constexpr std::string_view USER_AGENT = "ondrix/0.1.0";
// 16 MiB, or 16,777,216 bytes.
constexpr std::size_t MAX_REPLY_BYTES = 16u << 20;
constexpr std::chrono::milliseconds CONNECT_LIMIT{30'000};
constexpr std::chrono::milliseconds STALL_LIMIT{120'000};
// The whole exchange, as for the activity uploads to the same API: its replies are small, and a
// reply that trickles must not hold a batch's keys or deductions for longer.
constexpr std::chrono::milliseconds TOTAL_LIMIT{60'000};

// Why the caller's credential cannot travel in the Authorization header, where it goes
// unchanged; empty when it can. The HTTP client would refuse it too, but only as "invalid value
// for header Authorization", which tells nobody what is wrong with it.
std::string unsendable_credential(std::string_view token) {
  // The whole value is tested first, so the byte by byte search below runs only for a token
  // already known to be refused. For "ab", a line feed and "cd" it stops at byte 2 and reports
  // U+000A (line feed).
  if (veltrane::http::header_value_ok(token)) return {};
  std::size_t at = 0;
  while (at < token.size() && veltrane::http::header_value_ok(token.substr(at, 1))) ++at;
  // Unsigned, so that a byte of 0x80 or more would not be sign-extended when it is formatted as
  // hex.
  const auto c = static_cast<unsigned char>(token[at]);
  const char* name = c == 0      ? " (NUL)"
                     : c == '\n' ? " (line feed)"
                     : c == '\r' ? " (carriage return)"
                     : c == 0x7f ? " (DEL)"
                                 : "";
  // Room for "U+", four hex digits and the terminating NUL, 7 bytes in all; a single byte value
  // never needs more than the four digits.
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", c);
  return "the user id cannot be sent in a request header: it holds the control character " +
         std::string(code) + name + " at byte " + std::to_string(at) +
         ", and a header value may hold no control character but a tab";
}

}  // namespace

// The one-line form used for the retry log and for failed credit checks. The status appears for
// HTTP failures only, as the other kinds are made with status 0.
std::string CloudRequestError::display() const {
  switch (kind) {
    case Kind::Network:
      return "Network error: " + text;
    case Kind::Http:
      return "HTTP " + std::to_string(status) + " error: " + text;
    case Kind::Deserialization:
      return "Deserialization error: " + text;
  }
  return text;
}

// Decides whether operation() tries again. A reply that arrived but could not be decoded is final,
// and for HTTP failures the status alone decides, not the body.
bool CloudRequestError::retryable() const {
  switch (kind) {
    case Kind::Network:
      return !build_failure;  // a request that cannot be built never will be
    case Kind::Http:
      return error::is_retryable_status(status);
    case Kind::Deserialization:
      return false;
  }
  return false;
}

std::expected<Json, std::string> parse_reply_json(std::string_view text,
                                                  const veltrane::jsonread::Shape& shape) {
  return veltrane::jsonread::read(text, shape);
}

namespace {

using veltrane::jsonread::Shape;

// The replies' records. Members a record does not name are skipped whatever they hold; a member
// given twice fails; `params` is free-form (a repeated key keeps the later value), and in
// `providers` a repeated provider name keeps the later entry. Each record may also come as an
// array of its values. Made in place, as the members point at each other.
struct Shapes {
  Shape key_config = Shape{.kind = Shape::Kind::Record,
                           .members = {{"api_key", nullptr},
                                       {"params", &veltrane::jsonread::loose_shape()},
                                       {"fallback_api_key", nullptr},
                                       {"key_origin", nullptr}},
                           .positional = {nullptr, &veltrane::jsonread::loose_shape()}};
  Shape providers = Shape{.kind = Shape::Kind::Map, .element = &key_config};
  Shape keys_reply = Shape{.kind = Shape::Kind::Record,
                           .members = {{"is_custom_keys", nullptr}, {"providers", &providers}},
                           .positional = {nullptr, &providers}};
  Shape balance_reply = Shape{
      .kind = Shape::Kind::Record, .members = {{"balance", nullptr}}, .positional = {nullptr}};
  Shape spent_reply = Shape{.kind = Shape::Kind::Record,
                            .members = {{"credits_spent", nullptr}},
                            .positional = {nullptr}};
};
// A batch thread may still read a reply while the process exits.
const Shapes& shapes() {
  static const veltrane::base::NoDestructor<Shapes> held;
  return *held;
}

}  // namespace

namespace {

// Null means absent and gives an empty optional, while any other non-string is an error. `name`
// serves the error text only.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& v, const char* name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    return std::unexpected(std::string("invalid type for `") + name + "`, expected a string");
  return v.get<std::string>();
}

// Accepts the plain name or an object whose single member is that name with a null value, so
// "custom" and {"custom": null} both give KeyOrigin::custom. Names are case-sensitive, and null
// itself is an error here, unlike for the optional texts.
std::expected<KeyOrigin, std::string> decode_key_origin(const Json& v) {
  auto from_name = [](std::string_view n) -> std::expected<KeyOrigin, std::string> {
    if (n == "system") return KeyOrigin::system;
    if (n == "custom") return KeyOrigin::custom;
    return std::unexpected("unknown variant `" + std::string(n) +
                           "`, expected `system` or `custom`");
  };
  if (v.is_string()) return from_name(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return from_name(v.begin().key());
  return std::unexpected("invalid type for `key_origin`");
}

// Reads a provider's entry from an object or from an array in the fixed order api_key, params,
// fallback_api_key, key_origin. Members left out keep the defaults of ApiKeyConfig. The array
// ["k", null, "f"] sets api_key to "k" and fallback_api_key to "f" and leaves the other two at
// their defaults.
std::expected<ApiKeyConfig, std::string> decode_key_config(const Json& v) {
  ApiKeyConfig c;
  if (v.is_array()) {
    // Later positions may be missing from the end, but the first is required, if only as null; a
    // fifth value is an error rather than ignored.
    if (v.empty() || v.size() > 4) return std::unexpected("invalid length for ApiKeyConfig");
    ASSIGN_OR_RETURN(c.api_key, opt_text(v[0], "api_key"));
    if (v.size() > 1 && !v[1].is_null()) c.params = v[1];
    if (v.size() > 2) {
      ASSIGN_OR_RETURN(c.fallback_api_key, opt_text(v[2], "fallback_api_key"));
    }
    if (v.size() > 3) {
      ASSIGN_OR_RETURN(c.key_origin, decode_key_origin(v[3]));
    }
    return c;
  }
  if (!v.is_object()) return std::unexpected("invalid type: expected struct ApiKeyConfig");
  if (auto it = v.find("api_key"); it != v.end()) {
    ASSIGN_OR_RETURN(c.api_key, opt_text(*it, "api_key"));
  }
  // A null counts as left out, so the default params stay instead of being overwritten with null.
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) c.params = *it;
  if (auto it = v.find("fallback_api_key"); it != v.end()) {
    ASSIGN_OR_RETURN(c.fallback_api_key, opt_text(*it, "fallback_api_key"));
  }
  if (auto it = v.find("key_origin"); it != v.end()) {
    ASSIGN_OR_RETURN(c.key_origin, decode_key_origin(*it));
  }
  return c;
}

// One entry that fails to decode fails the whole map; no partial set of providers is returned.
std::expected<std::map<std::string, ApiKeyConfig>, std::string> decode_providers(const Json& v) {
  if (!v.is_object()) return std::unexpected("invalid type for `providers`, expected a map");
  std::map<std::string, ApiKeyConfig> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    ASSIGN_OR_RETURN(auto c, decode_key_config(it.value()));
    out[it.key()] = std::move(c);
  }
  return out;
}

}  // namespace

// Both forms only set the two pointers, so the type checks after the branches serve the array and
// the object alike. Both values are required. The pointers lead into `v`, which outlives their use
// here.
std::expected<KeysResponse, std::string> decode_keys_response(const Json& v) {
  const Json *custom = nullptr, *providers = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected("invalid length for KeysResponse, expected 2");
    custom = &v[0];
    providers = &v[1];
  } else if (v.is_object()) {
    auto c = v.find("is_custom_keys");
    auto p = v.find("providers");
    if (c == v.end()) return std::unexpected("missing field `is_custom_keys`");
    if (p == v.end()) return std::unexpected("missing field `providers`");
    custom = &*c;
    providers = &*p;
  } else {
    return std::unexpected("invalid type: expected struct KeysResponse");
  }
  if (!custom->is_boolean())
    return std::unexpected("invalid type for `is_custom_keys`, expected a boolean");
  ASSIGN_OR_RETURN(auto map, decode_providers(*providers));
  return KeysResponse{custom->get<bool>(), std::move(map)};
}

// Takes [12.5] or {"balance": 12.5} when `member` is "balance". Integers pass too and are
// converted to double, whereas a number written as a string is refused.
std::expected<double, std::string> decode_single_number(const Json& v, const char* member) {
  const Json* value = nullptr;
  if (v.is_array()) {
    if (v.size() != 1) return std::unexpected("invalid length, expected 1");
    value = &v[0];
  } else if (v.is_object()) {
    auto it = v.find(member);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + member + "`");
    value = &*it;
  } else {
    return std::unexpected("invalid type: expected a struct");
  }
  if (!value->is_number())
    return std::unexpected(std::string("invalid type for `") + member + "`, expected f64");
  return value->get<double>();
}

// The clock is kept as a pointer and not owned, so it must outlive this object.
CloudApi::CloudApi(std::string base_url, std::shared_ptr<veltrane::http::Client> client,
                   veltrane::tasks::Clock& clock, veltrane::retry::RetryConfig config)
    : base_url_(std::move(base_url)), client_(std::move(client)), clock_(&clock), config_(config) {}

// Makes one attempt and sorts its outcome into the three error kinds; operation() builds the
// retries around it. On success the raw body comes back, not yet parsed.
CloudResult<std::string> CloudApi::make_request(std::string_view method, std::string_view path,
                                                std::string_view token,
                                                const std::optional<std::string>& json_body,
                                                const CancelToken& cancel) const {
  // Refused before anything is built, and never retried: no attempt could send it.
  if (std::string why = unsendable_credential(token); !why.empty()) {
    // The kind is Network, but build_failure makes retryable() answer false and lets
    // key_fetch_error choose a text without connection advice.
    CloudRequestError err{Kind::Network, 0, std::move(why)};
    err.build_failure = true;
    return std::unexpected(std::move(err));
  }
  veltrane::http::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + std::string(token)},
                 {"User-Agent", std::string(USER_AGENT)}};
  if (json_body) {
    req.headers.push_back({"content-type", "application/json"});
    req.body = *json_body;
  }
  // These limits apply to a single attempt: a retry builds a new request and starts with the full
  // time again.
  req.connect_timeout = CONNECT_LIMIT;
  req.stall_timeout = STALL_LIMIT;
  req.total_timeout = TOTAL_LIMIT;
  req.max_body_bytes = MAX_REPLY_BYTES;
  // The lambda holds its own copy of the token, so the client can poll it without depending on the
  // caller's reference.
  req.cancelled = [cancel] { return cancel.cancelled(); };
  auto reply = client_->send(req);
  if (!reply) {
    auto& e = reply.error();
    // A time limit that ran out is a network failure, retried as such, also once the head had
    // arrived: the reply was never there to be decoded.
    if (e.status && e.kind != veltrane::http::ErrorKind::Timeout) {  // the body broke off
      // A success whose body broke off counts as an unreadable reply and is not retried. With any
      // other status the status is what matters: a broken 500 becomes an HTTP error and
      // retryable() judges it by that number.
      if (*e.status >= 200 && *e.status <= 299)
        return std::unexpected(CloudRequestError{Kind::Deserialization, 0, e.message});
      return std::unexpected(CloudRequestError{Kind::Http, *e.status, "Unknown error"});
    }
    CloudRequestError err{Kind::Network, 0, e.message};
    err.build_failure = e.kind == veltrane::http::ErrorKind::Build;
    return std::unexpected(std::move(err));
  }
  // Redirect statuses that reach this point are errors as well; nothing outside 200 to 299 is
  // decoded as a reply.
  if (reply->status < 200 || reply->status > 299) {
    // The body in the character set the reply declares (UTF-8 where it declares none).
    CloudRequestError err{Kind::Http, reply->status, veltrane::http::body_text(*reply)};
    // The service names a refused deduction in its body, anywhere in it and in this case.
    if (err.text.find("Insufficient credits") != std::string::npos)
      err.refusal = CloudRequestError::Refusal::InsufficientCredits;
    return std::unexpected(std::move(err));
  }
  return std::move(reply->body);
}

// Defined here because every product-API operation of the library is decoded in this file.
template <class T>
CloudResult<T> CloudApi::operation(
    std::string_view method, std::string_view path, std::string_view token,
    const std::optional<std::string>& json_body, const CancelToken& cancel,
    const veltrane::jsonread::Shape& reply_shape,
    const std::function<std::expected<T, std::string>(const Json&)>& decode) const {
  // One full round of sending, parsing and decoding. Transport errors pass through with their kind
  // intact, while a parse or decode failure becomes Deserialization, which ends the retries. The
  // same method, path and body are sent on each try.
  auto attempt = [&]() -> CloudResult<T> {
    ASSIGN_OR_RETURN(auto body, make_request(method, path, token, json_body, cancel));
    auto parsed = parse_reply_json(body, reply_shape);
    if (!parsed)
      return std::unexpected(CloudRequestError{Kind::Deserialization, 0, parsed.error()});
    auto value = decode(*parsed);
    if (!value) return std::unexpected(CloudRequestError{Kind::Deserialization, 0, value.error()});
    return std::move(*value);
  };
  return with_logged_retry(
      config_, *clock_, cancel, attempt, [](const CloudRequestError& e) { return e.retryable(); },
      [](const CloudRequestError& e) { return e.display(); });
}

// The base URL is read from the settings when this is first called and copied into the object, so
// a later change of the setting does not reach it.
CloudApi& cloud_api() {
  // Batch threads may still call the product API while the process exits.
  static veltrane::base::NoDestructor<CloudApi> api(
      veltrane::settings::value(veltrane::settings::Setting::PRODUCT_API_BASE),
      veltrane::http::make_client(), ondrix::pipeline_clock());
  return *api;
}

// The user id doubles as the bearer token of the request, as it does for the two billing
// operations below.
CloudResult<KeysResponse> fetch_api_keys(const CloudApi& api, const std::string& user_id,
                                         const CancelToken& cancel) {
  return api.operation<KeysResponse>("GET", "/org/api-keys?providers=true", user_id, std::nullopt,
                                     cancel, shapes().keys_reply, decode_keys_response);
}

KeyCache::KeyCache(std::function<const CloudApi&()> api) : api_(std::move(api)) {}

// Looks in the cache, then queues on a lock of the user's own, looks again, and only then fetches.
// Callers for the same user thus share one successful fetch, while different users do not wait for
// each other's requests.
CloudResult<KeysResponse> KeyCache::get(const std::string& user_id, const CancelToken& cancel) {
  {
    // A shared lock lets readers run side by side. The result is copied out while the lock is
    // held, so the caller gets keys of its own.
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(user_id); it != cache_.end()) return *it->second;
  }
  std::shared_ptr<veltrane::tasks::FifoMutex> user_lock;
  {
    // Guards the map of locks and is released before the wait below; held through a fetch, it
    // would stall every other user's lookup.
    std::lock_guard lock(locks_mu_);
    auto& slot = fetch_locks_[user_id];
    if (!slot) slot = std::make_shared<veltrane::tasks::FifoMutex>();
    user_lock = slot;
  }
  // Returns before the Unlock guard exists, so a caller that gave up waiting never unlocks a mutex
  // it does not hold.
  if (!user_lock->lock(cancel))
    return std::unexpected(CloudRequestError{Kind::Network, 0, "cancelled"});
  struct Unlock {
    veltrane::tasks::FifoMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{*user_lock};
  {
    std::shared_lock lock(cache_mu_);
    // Whoever held the lock before may have stored the keys while this caller waited; without this
    // second look each waiter would fetch again in turn.
    if (auto it = cache_.find(user_id); it != cache_.end()) return *it->second;
  }
  // A failure returns here and is not cached, so the next waiter for this user makes a fetch of
  // its own.
  ASSIGN_OR_RETURN(auto keys, fetch_api_keys(api_(), user_id, cancel));
  {
    std::unique_lock lock(cache_mu_);
    cache_[user_id] = std::make_shared<const KeysResponse>(keys);
  }
  return keys;
}

// Drops the keys but leaves the per-user locks, which callers may be holding or waiting on.
void KeyCache::clear() {
  std::unique_lock lock(cache_mu_);
  cache_.clear();
}

// Holds both locks across the fork so that neither map is copied halfway through a change. get()
// never holds the two together, so taking them in this order cannot deadlock with it.
void KeyCache::before_fork() {
  locks_mu_.lock();
  cache_mu_.lock();
}

// Runs on the thread that called before_fork, or on its copy in the child. Keys already cached
// stay usable in the child, since cache_ itself is not touched.
void KeyCache::after_fork(bool in_child) {
  if (in_child) {
    // A lock that a thread of the parent held stays held for good in the child: the child's
    // fetches take locks of their own. The parent's map is left as the fork copied it, not
    // freed: this runs in every child, also one about to exec, and another thread may have held
    // the allocator's lock when the process was copied.
    new (&fetch_locks_) decltype(fetch_locks_)();
    // Made anew rather than unlocked: the read-write lock knows its writer by thread id, and the
    // child's thread has another.
    new (&cache_mu_) std::shared_mutex();
  } else {
    cache_mu_.unlock();
  }
  // Needed on both sides: the child's copy of this mutex was locked by before_fork too, and its
  // first fetch would otherwise wait forever.
  locks_mu_.unlock();
}

KeyCache& key_cache() {
  static KeyCache* cache = [] {
    // The cache gets a function rather than the API object, so cloud_api() is not built until a
    // lookup misses.
    static veltrane::base::NoDestructor<KeyCache> held(
        []() -> const CloudApi& { return cloud_api(); });
    auto* made = held.get();
    namespace fork = veltrane::tasks::fork;
    // Joined inside the initializer of a static, so the hooks are registered once. They capture
    // nothing and find the cache by calling key_cache() again, which relies on that initializer
    // having finished.
    fork::join(fork::ForkOrder::KeyCache,
               {[] { key_cache().before_fork(); }, [] { key_cache().after_fork(false); },
                [] { key_cache().after_fork(true); }});
    return made;
  }();
  return *cache;
}

// Turns the balance into a yes or no: 0.01 counts as having credits, 0 and negative amounts do
// not. The errors seen here are those left after operation() has done its retries, and they are
// logged before being sorted into the result's kinds.
CreditCheckResult check_credits(const CloudApi& api, const std::string& user_id,
                                const CancelToken& cancel) {
  auto r = api.operation<double>("GET", "/billing/credits", user_id, std::nullopt, cancel,
                                 shapes().balance_reply,
                                 [](const Json& v) { return decode_single_number(v, "balance"); });
  if (r) return {CreditCheckResult::Kind::Answer, *r > 0.0, {}};
  const auto& e = r.error();
  if (e.kind == Kind::Http && e.status == 429) {
    log::odx(log::Level::Error, "credit_check_rate_limited");
    return {CreditCheckResult::Kind::RateLimited, false, {}};
  }
  if (e.kind == Kind::Network) {
    log::odx(log::Level::Error, "credit_check_network_error error=" + e.text);
    return {CreditCheckResult::Kind::Network, false, e.text};
  }
  // Takes the HTTP failures other than 429 as well as replies that could not be decoded, so the
  // full display text is kept to tell them apart.
  log::odx(log::Level::Error, "credit_check_failed error=" + e.display());
  return {CreditCheckResult::Kind::Failed, false, e.display()};
}

// Gives one result to all who share the cell. lock_ lets a single caller do the check, while
// value_mu_ guards only the stored value, so a finished result can be read without queueing. An
// empty return means the caller was cancelled, not that credits are lacking.
std::optional<CreditCheckResult> CreditCell::get(const CloudApi& api, const std::string& user_id,
                                                 const CancelToken& cancel) {
  {
    std::lock_guard lock(value_mu_);
    if (value_) return value_;
  }
  if (!lock_.lock(cancel)) return std::nullopt;
  struct Unlock {
    veltrane::tasks::FifoMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{lock_};
  {
    std::lock_guard lock(value_mu_);
    // A caller that waited usually finds the result here, stored by the one before it.
    if (value_) return value_;
  }
  auto result = check_credits(api, user_id, cancel);
  if (cancel.cancelled()) return std::nullopt;  // abandoned: the next waiter checks instead
  std::lock_guard lock(value_mu_);
  // Failed checks are stored like answers, so later callers of this cell get the same failure
  // without asking the service again.
  value_ = result;
  return value_;
}

// An empty return means the model call may go on. That takes a confirmed positive balance: a check
// that could not be completed yields an error just as an empty account does.
std::optional<LlmError> credit_check_error(std::uint8_t provider, const CreditCheckResult& r) {
  LlmError e;
  e.provider = provider;
  e.attempts = 0;
  switch (r.kind) {
    case CreditCheckResult::Kind::Answer:
      if (r.has_credits) return std::nullopt;
      e.error_type = "billing_insufficient_credits";
      e.error_message = "Insufficient credits";
      e.user_message = std::string(messages::INSUFFICIENT_CREDITS);
      e.status_code = 402;
      break;
    case CreditCheckResult::Kind::RateLimited:
      e.error_type = "billing_check_rate_limit";
      e.error_message = "Rate limit exceeded";
      e.user_message = "Too many credit checks. Please wait a moment before trying again.";
      e.status_code = 429;
      break;
    case CreditCheckResult::Kind::Network:
      e.error_type = "billing_check_network";
      e.error_message = "Unable to verify credits due to network error: " + r.text;
      e.user_message =
          "Unable to verify credits right now. Please check your connection and try again.";
      e.status_code = 503;
      break;
    case CreditCheckResult::Kind::Failed:
      e.error_type = "billing_check_failed";
      e.error_message = "Failed to verify credits after multiple attempts: " + r.text;
      e.user_message = "Unable to verify credits right now. Please try again.";
      e.status_code = 500;
      break;
  }
  return e;
}

// A price of 0.25 and the id "a1" give {"cost_usd":0.25,"inference_id":"a1"}, with members in the
// order they are set. JSON has no NaN or infinity, so such a price is sent as null.
std::string deduction_body(double price, const std::string& activity_id) {
  nlohmann::ordered_json body;
  if (std::isfinite(price))
    body["cost_usd"] = price;
  else
    body["cost_usd"] = nullptr;
  body["inference_id"] = activity_id;
  // With the replace handler, bytes in the id that are not valid UTF-8 become replacement
  // characters; the default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// On success returns the amount the service says it has spent, which need not equal `price`. On
// failure the error carries the provider and model, with a status and texts chosen by the kind of
// failure.
std::expected<double, LlmError> deduct_credits(const CloudApi& api, const std::string& user_id,
                                               double price, const std::string& activity_id,
                                               std::uint8_t provider, const std::string& model,
                                               const CancelToken& cancel) {
  auto r = api.operation<double>(
      "POST", "/billing/credits", user_id, deduction_body(price, activity_id), cancel,
      shapes().spent_reply, [](const Json& v) { return decode_single_number(v, "credits_spent"); });
  if (r) return *r;
  const auto& e = r.error();
  LlmError err;
  err.provider = provider;
  err.model = model;
  err.attempts = 0;
  err.error_type = "billing_deduction_failed";
  switch (e.kind) {
    case Kind::Network:
      err.error_message = "Credit deduction failed: " + e.text;
      err.user_message = "We couldn't update credits right now. Please try again.";
      err.status_code = 503;
      break;
    case Kind::Http:
      // The service's own status is passed on, also for a refusal, unlike credit_check_error,
      // which sets 402 for an empty balance.
      err.status_code = e.status;
      // Set by make_request from the wording of the body, so a refusal is recognised whatever
      // error status it came with.
      if (e.refusal == CloudRequestError::Refusal::InsufficientCredits) {
        err.error_type = "billing_insufficient_credits";
        err.error_message = "Insufficient credits";
        err.user_message = std::string(messages::INSUFFICIENT_CREDITS);
      } else {
        err.error_message = "Credit deduction failed: " + e.text;
        err.user_message = "We couldn't update credits. Please try again.";
      }
      break;
    // The service answered with a success status but its reply was cut short or did not have the
    // expected form, so the amount spent is unknown here.
    case Kind::Deserialization:
      err.error_message = "Credit deduction failed: " + e.text;
      err.user_message = "We couldn't update credits right now. Please try again.";
      err.status_code = 502;
      break;
  }
  return std::unexpected(std::move(err));
}

}  // namespace ondrix::billing
