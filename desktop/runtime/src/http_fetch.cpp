// The runtime's HTTP needs over the project's client (lib/http).

#include "http/http.h"
#include "http_fetch_internal.h"
#include "settings/settings.h"
#include "url/url.h"

namespace veltrane::runtime::http {
namespace {

namespace vh = veltrane::http;

// The release download site answers with a redirect to its file storage; the client itself
// never follows one, so the download does, to URLs the settings allow (https, or plain http
// to loopback) and a bounded number of times.
constexpr int MAX_REDIRECTS = 10;

std::optional<std::string> location_of(const std::vector<vh::Header>& headers) {
  auto v = vh::find_header(headers, "location");
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Gives the announced body length, or nothing when the header is missing, does not start with a
// number or overflows 64 bits. The catch keeps such a header from throwing out of the client's
// callback.
std::optional<std::uint64_t> length_of(const std::vector<vh::Header>& headers) {
  auto v = vh::find_header(headers, "content-length");
  if (!v) return std::nullopt;
  try {
    return std::stoull(std::string(*v));
  } catch (...) {
    return std::nullopt;
  }
}

// A Location value made absolute against the URL it came from, as a browser resolves it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  // An absolute Location replaces the base, while a relative one such as "/b" keeps the base's
  // scheme and host.
  auto from = url::Url::parse(base);
  if (!from) return std::nullopt;
  auto to = from->resolve(location);
  if (!to) return std::nullopt;
  return to->text();
}

}  // namespace

// Sends one request per hop and loops only while a redirect is followed. The callbacks run inside
// send_streamed and leave their outcome in `redirect` or `handler_error`, which are checked before
// the client's own result. These locals are fresh for each hop, since the callbacks capture them
// by reference.
std::expected<void, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers,
                                            const StreamLimits& limits) {
  auto client = vh::make_client();
  std::string current = url;
  // Each hop gets what is left of the overall limit (in force, so a test's shorter one counts
  // from the first hop too).
  const auto overall = settings::transfer_time_limit(limits.total_timeout);
  // Fixed once before the loop, so that a chain of redirects cannot restart the overall limit.
  const auto deadline = std::chrono::steady_clock::now() + overall;
  for (int hop = 0;; ++hop) {
    vh::Request req;
    req.url = current;
    req.connect_timeout = limits.connect_timeout;
    req.stall_timeout = limits.stall_timeout;
    if (overall.count() > 0) {
      // Rounded up, so 0.4 ms left still gives the request 1 ms, and only a deadline that has been
      // reached ends the download here. Without an overall limit (zero or less) this block is
      // skipped and the request keeps the client's default.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::unexpected(
            StreamError{Stage::BeforeResponse, vh::time_limit_text(overall), current});
      req.total_timeout = left;
    }
    std::optional<std::string> redirect;
    std::optional<std::string> handler_error;
    bool head_seen = false;
    vh::StreamHandler h;
    h.on_head = [&](std::uint16_t status, const std::vector<vh::Header>& headers) {
      head_seen = true;
      // Hops 0 to 9 may redirect, which allows eleven requests in all. A redirect status on hop
      // 10, or one without a Location, goes to on_response like any other status, so the handler
      // must judge the status itself.
      if (status >= 300 && status < 400 && hop < MAX_REDIRECTS) {
        if (auto loc = location_of(headers)) {
          // An unreadable Location is a redirect that is not allowed.
          redirect = resolve(current, *loc).value_or("");
          return false;
        }
      }
      // The handler sees only the final response, as followed redirects have returned above. Its
      // length is empty when the server announced none.
      if (handlers.on_response) {
        auto r = handlers.on_response(status, length_of(headers));
        if (!r) {
          handler_error = r.error();
          return false;
        }
      }
      return true;
    };
    // Returning false makes the client stop; the handler's text is kept aside because the client's
    // result does not carry it.
    h.on_data = [&](std::string_view piece) {
      if (!handlers.on_chunk) return true;
      auto r = handlers.on_chunk(piece.data(), piece.size());
      if (!r) {
        handler_error = r.error();
        return false;
      }
      return true;
    };
    auto result = client->send_streamed(req, h);
    // Comes first, because a transfer stopped by a handler must report the handler's text and not
    // whatever the client says about the stop.
    if (handler_error) return std::unexpected(StreamError{Stage::Handler, *handler_error, current});
    // Checked before `result`, since on_head cut this transfer off on purpose and its result says
    // nothing about the download.
    if (redirect) {
      // The empty string that stands for an unreadable Location ends here too. The error names the
      // address that sent the redirect, not its target.
      if (!settings::url_allowed(*redirect)) {
        return std::unexpected(
            StreamError{Stage::BeforeResponse, "redirect to a URL that is not allowed", current});
      }
      current = *redirect;
      continue;
    }
    if (!result) {
      // Once a head or status has arrived the failure belongs to the body; otherwise, as with a
      // refused connection, no response was seen.
      bool body = head_seen || result.error().status.has_value();
      // A hop that began with 2 s left of 15 min would report a 2 s limit, so that text is
      // exchanged for the overall one.
      std::string text = result.error().message;
      // The hop's share ran out: what ended the download is the overall limit.
      if (overall.count() > 0 && text == vh::time_limit_text(req.total_timeout))
        text = vh::time_limit_text(overall);
      return std::unexpected(
          StreamError{body ? Stage::Body : Stage::BeforeResponse, std::move(text), current});
    }
    return {};
  }
}

// Any status counts as an answer, a 404 or 500 included; the error side is only for requests that
// failed in the client. Redirects are not followed.
std::expected<Answer, std::string> get_answer(const std::string& url,
                                              std::chrono::milliseconds timeout,
                                              std::optional<Reached>* reached) {
  vh::Request req;
  req.url = url;
  req.total_timeout = timeout;
  req.max_body_bytes = 1 << 20;
  auto r = vh::make_client()->send(req);
  // Filled from the error as well, so a caller learns who took the connection even when the
  // request then timed out. Without a peer it is reset, so no value from an earlier call remains.
  if (reached) {
    const std::optional<vh::Peer>& peer = r ? r->peer : r.error().peer;
    *reached = peer ? std::optional<Reached>(Reached{peer->address, peer->port}) : std::nullopt;
  }
  if (!r) return std::unexpected(r.error().message);
  return Answer{static_cast<long>(r->status), std::move(r->body)};
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {410, "Gone"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A status missing from the table, such as 418, gives the bare number.
  return std::to_string(status);
}

}  // namespace veltrane::runtime::http
