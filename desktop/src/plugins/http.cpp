// The HTTP plug-in: the page builds a request (fetch), sends it (fetch_send), reads the reply's
// body (fetch_read_body) or cancels it (fetch_cancel). Only URLs inside the command scope are
// admitted, compared and then sent in their normalised form, so what was checked is what goes
// out; the HTTP layer never follows a redirect, so a reply cannot lead the request elsewhere.
#include "http/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "../app_state.h"
#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "codec/base64.h"
#include "page_bytes.h"
#include "plugins.h"
#include "url/url.h"

namespace veltrane::desktop {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_BODY_BYTES = MAX_READ_BYTES;
// Requests the page built and has not finished reading; a page that never reads cannot grow the
// table without end, and the bodies it has not read are held within the page's byte budget.
constexpr std::size_t MAX_OPEN_FETCHES = 256;

struct Fetch {
  http::Request request;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};
  std::optional<http::Response> response;
  ByteBudget::Lease body_bytes;  // what the unread body holds of the unread bodies' budget
  // What the request's body holds of the page's budget while the request is open.
  ByteBudget::Lease request_bytes;
  // Set once `response` and `body_bytes` are in place; the commands that read them look here
  // first, as they run on another thread than the send.
  std::atomic<bool> replied{false};
};

struct Fetches {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> open;

  std::shared_ptr<Fetch> find(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = open.find(id);
    return it == open.end() ? nullptr : it->second;
  }
  void drop(std::uint64_t id) {
    std::lock_guard lock(mu);
    open.erase(id);
  }
};

Fetches& fetches() {
  // Page command threads use both while the process exits.
  static base::NoDestructor<Fetches> f;
  return *f;
}

http::Client& client() {
  static base::NoDestructor<std::shared_ptr<http::Client>> c(http::make_client());
  return **c;
}

std::string scope_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + webview::quoted_name(url);
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using base::ascii_iequals;
using base::ascii_istarts_with;

// The Fetch standard's list: headers that frame the request or route it (which would let a
// page reach what the scope never checked, or smuggle a second request into the body), and
// those the user agent alone sets.
constexpr std::array<std::string_view, 21> FORBIDDEN_HEADERS = {"Accept-Charset",
                                                                "Accept-Encoding",
                                                                "Access-Control-Request-Headers",
                                                                "Access-Control-Request-Method",
                                                                "Connection",
                                                                "Content-Length",
                                                                "Cookie",
                                                                "Cookie2",
                                                                "Date",
                                                                "DNT",
                                                                "Expect",
                                                                "Host",
                                                                "Keep-Alive",
                                                                "Origin",
                                                                "Referer",
                                                                "Set-Cookie",
                                                                "TE",
                                                                "Trailer",
                                                                "Transfer-Encoding",
                                                                "Upgrade",
                                                                "Via"};
constexpr std::array<std::string_view, 2> FORBIDDEN_PREFIXES = {"Proxy-", "Sec-"};
// Headers that ask a server to take the request as another method; forbidden when they name a
// method that Fetch forbids.
constexpr std::array<std::string_view, 3> METHOD_OVERRIDES = {
    "X-HTTP-Method", "X-HTTP-Method-Override", "X-Method-Override"};
constexpr std::array<std::string_view, 3> FORBIDDEN_METHODS = {"CONNECT", "TRACE", "TRACK"};

bool names_forbidden_method(std::string_view value) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view method = value.substr(0, comma);
    while (!method.empty() && (method.front() == ' ' || method.front() == '\t'))
      method.remove_prefix(1);
    while (!method.empty() && (method.back() == ' ' || method.back() == '\t'))
      method.remove_suffix(1);
    if (forbidden_method(method)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::expected<void, std::string> check_header(std::string_view command, std::string_view name,
                                              std::string_view value) {
  if (!is_header_name(name))
    return std::unexpected(
        bad_arg(command, "headers", "`" + webview::quoted_name(name) + "` is not a header name"));
  if (forbidden_request_header(name, value))
    return std::unexpected(bad_arg(
        command, "headers", "`" + webview::quoted_name(name) + "` is a forbidden request header"));
  return {};
}

std::expected<void, std::string> decode_fetch(const json& args, std::string_view command) {
  TRY(text_arg(args, command, "url"));
  if (auto m = args.find("method"); m != args.end() && !m->is_null()) {
    // A method is an HTTP token: letters and the few marks the grammar allows, nothing else.
    if (!m->is_string() || !is_header_name(m->get_ref<const std::string&>()))
      return std::unexpected(bad_arg(command, "method", "expected an HTTP method name"));
    if (forbidden_method(m->get_ref<const std::string&>()))
      return std::unexpected(bad_arg(command, "method",
                                     "`" + webview::quoted_name(m->get_ref<const std::string&>()) +
                                         "` is a forbidden request method"));
  }
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    bool ok = h->is_object() || h->is_array();
    if (h->is_object())
      for (const auto& [k, v] : h->items()) ok = ok && v.is_string();
    if (h->is_array())
      for (const auto& pair : *h)
        ok =
            ok && pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string();
    if (!ok)
      return std::unexpected(
          bad_arg(command, "headers", "expected an object or a list of [name, value] pairs"));
    if (h->is_object())
      for (const auto& [k, v] : h->items())
        TRY(check_header(command, k, v.get_ref<const std::string&>()));
    if (h->is_array())
      for (const auto& pair : *h)
        TRY(check_header(command, pair[0].get_ref<const std::string&>(),
                         pair[1].get_ref<const std::string&>()));
  }
  for (auto key : {"body", "bodyBase64"})
    if (auto b = args.find(key); b != args.end() && !b->is_null() && !b->is_string())
      return std::unexpected(bad_arg(command, key, "invalid type: expected a string"));
  return {};
}

void fetch(CommandCall& call) {
  const std::string& given = call.args.at("url").get_ref<const std::string&>();
  auto url = call.grant.command_scope ? webview::url_in_scope(*call.grant.command_scope, given)
                                      : std::nullopt;
  if (!url) {
    call.reply->reject(scope_refusal(given));
    return;
  }
  auto f = std::make_shared<Fetch>();
  f->request.url = url->text();
  f->request.method = optional_text(call.args, "method").value_or("GET");
  if (auto h = call.args.find("headers"); h != call.args.end() && h->is_object())
    for (const auto& [k, v] : h->items()) f->request.headers.push_back({k, v.get<std::string>()});
  else if (h != call.args.end() && h->is_array())
    for (const auto& pair : *h)
      f->request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  if (auto body = optional_text(call.args, "body")) f->request.body = std::move(*body);
  if (auto b64 = optional_text(call.args, "bodyBase64")) {
    auto bytes = codec::base64_decode_lenient(*b64);
    if (!bytes) {
      call.reply->reject(bad_arg(call.command, "bodyBase64", "not valid base64"));
      return;
    }
    f->request.body = std::move(*bytes);
  }
  if (f->request.body && !f->request.body->empty()) {
    auto held = page_bytes().take(f->request.body->capacity());
    if (!held)
      return call.reply->reject("the body of this request does not fit in what the page's calls " +
                                std::string("may hold at once: ") + held.error());
    f->request_bytes = std::move(*held);
  }
  f->request.connect_timeout = std::chrono::seconds(30);
  f->request.stall_timeout = std::chrono::seconds(60);
  // A reply that trickles ends as a time-out, as every transfer of the program does.
  f->request.total_timeout = std::chrono::minutes(10);
  f->request.max_body_bytes = MAX_BODY_BYTES;
  f->request.cancelled = [raw = f.get()] { return raw->cancelled.load(); };
  auto& all = fetches();
  std::lock_guard lock(all.mu);
  if (all.open.size() >= MAX_OPEN_FETCHES) {
    call.reply->reject(std::string("too many open requests; read or cancel earlier ones first"));
    return;
  }
  std::uint64_t id = all.next++;
  all.open.emplace(id, std::move(f));
  call.reply->resolve(id);
}

void fetch_send(CommandCall& call) {
  auto id = call.args.at("rid").get<std::uint64_t>();
  auto f = fetches().find(id);
  if (!f || f->sent.exchange(true)) {
    call.reply->reject("resource id " + std::to_string(id) + " is invalid");
    return;
  }
  if (f->cancelled) {
    fetches().drop(id);
    call.reply->reject(std::string("Request cancelled"));
    return;
  }
  // The body is taken piece by piece within the budget of unread bodies, so bodies the page has
  // not read yet cannot together hold more than it allows.
  auto lease = unread_body_bytes().take(0);
  http::Response response;
  bool over_budget = false;
  auto on_head = [&](std::uint16_t status, const std::vector<http::Header>& headers) {
    response.status = status;
    response.headers = headers;
    // A body of a told length is held in one buffer of that length, taken at once.
    for (const auto& h : headers)
      if (ascii_iequals(h.name, "Content-Length")) {
        const auto length = std::strtoull(h.value.c_str(), nullptr, 10);
        if (length == 0 || length > MAX_BODY_BYTES) break;
        over_budget = !lease->resize(length);
        if (over_budget) return false;
        response.body.reserve(length);
        (void)lease->resize(response.body.capacity());
      }
    return true;
  };
  // What the body's buffer really takes is counted: its whole capacity, and the old buffer
  // beside the new one while it grows.
  auto on_data = [&](std::string_view piece) {
    auto& body = response.body;
    const std::size_t size = body.size() + piece.size();
    if (size > body.capacity()) {
      const std::size_t grown = std::min(std::max(size, 2 * body.capacity()), MAX_BODY_BYTES);
      over_budget = size > grown || !lease->resize(body.capacity() + grown);
      if (over_budget) return false;
      body.reserve(grown);
      (void)lease->resize(body.capacity());
    }
    body.append(piece);
    return true;
  };
  http::StreamHandler handler{on_head, on_data};
  auto sent = client().send_streamed(f->request, handler);
  if (!sent || over_budget) {
    fetches().drop(id);
    if (over_budget)
      return call.reply->reject("the reply body of " + veltrane::url::loggable(f->request.url) +
                                " does not fit beside the bodies the page has not read (" +
                                std::to_string(unread_body_bytes().limit() >> 20) +
                                " MiB in all); read or cancel earlier requests first");
    call.reply->reject(sent.error().kind == http::ErrorKind::Cancelled
                           ? std::string("Request cancelled")
                           : sent.error().message);
    return;
  }
  json headers = json::array();
  for (const auto& h : response.headers) headers.push_back({h.name, h.value});
  json answer{{"status", response.status},
              {"url", f->request.url},
              {"headers", std::move(headers)},
              {"rid", id}};
  f->response = std::move(response);
  f->body_bytes = std::move(*lease);
  f->replied = true;
  call.reply->resolve(std::move(answer));
}

void fetch_read_body(CommandCall& call) {
  auto id = call.args.at("rid").get<std::uint64_t>();
  auto f = fetches().find(id);
  if (!f || !f->replied || !f->response) {
    call.reply->reject("resource id " + std::to_string(id) + " is invalid");
    return;
  }
  const std::size_t raw = f->response->body.size();
  const std::size_t value_bytes = base64_answer_bytes(raw) + 2;
  if (auto fits = check_answer_size(value_bytes - 2, "body read"); !fits) {
    fetches().drop(id);
    return call.reply->reject(fits.error());
  }
  // The answer is made, as its own text, while the body is still held; a page that asks for it
  // when the budget has no room learns so and may read it later. Its copies stay counted until
  // the web view has it.
  auto answer_lease = page_bytes().take(answer_hold_bytes(webview::answer_text_bytes(value_bytes)));
  if (!answer_lease) return call.reply->reject(answer_lease.error());
  fetches().drop(id);
  std::string text = webview::begin_answer_text(value_bytes);
  text.push_back('"');
  codec::append_base64(text, f->response->body);
  text.push_back('"');
  webview::end_answer_text(text);
  f->response.reset();
  f->body_bytes = ByteBudget::Lease();
  hold_until_delivered(*call.reply, std::move(*answer_lease));
  call.reply->resolve_answer_text(std::move(text));
}

void fetch_cancel(CommandCall& call) {
  auto id = call.args.at("rid").get<std::uint64_t>();
  if (auto f = fetches().find(id)) {
    f->cancelled = true;
    // A reply already in and not read: its body goes now, not when the page would read it.
    if (f->replied) fetches().drop(id);
  }
  call.reply->resolve(nullptr);
}

}  // namespace

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool forbidden_method(std::string_view method) {
  return std::any_of(FORBIDDEN_METHODS.begin(), FORBIDDEN_METHODS.end(),
                     [&](std::string_view m) { return ascii_iequals(method, m); });
}

bool forbidden_request_header(std::string_view name, std::string_view value) {
  for (auto f : FORBIDDEN_HEADERS)
    if (ascii_iequals(name, f)) return true;
  for (auto p : FORBIDDEN_PREFIXES)
    if (ascii_istarts_with(name, p)) return true;
  for (auto o : METHOD_OVERRIDES)
    if (ascii_iequals(name, o)) return names_forbidden_method(value);
  return false;
}

void register_http_commands(CommandTable& table) {
  using enum CommandMode;
  table.add({"plugin:http|fetch", Sync, decode_fetch, fetch});
  table.add({"plugin:http|fetch_send", Peer, decode_rid, fetch_send});
  table.add({"plugin:http|fetch_read_body", Sync, decode_rid, fetch_read_body});
  table.add({"plugin:http|fetch_cancel", Sync, decode_rid, fetch_cancel});
}

}  // namespace veltrane::desktop
