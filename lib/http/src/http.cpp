#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "codec/hex.h"
#include "settings/settings.h"

namespace veltrane::http {
namespace {

constexpr std::size_t MAX_IDLE_HANDLES = 64;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Everything a running transfer needs from its callbacks.
struct Transfer {
  const Request* request = nullptr;
  const StreamHandler* handler = nullptr;
  CURL* curl = nullptr;
  std::vector<Header> headers;
  bool head_delivered = false;
  bool stopped_by_handler = false;
  bool too_large = false;
  bool stalled = false;
  bool cancelled = false;
  bool resend_refused = false;
  int sends = 0;
  std::size_t received = 0;
  std::uint16_t status = 0;
  curl_off_t last_dl = -1, last_ul = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<std::uint16_t>(code);
    if (handler->on_head && !handler->on_head(status, headers)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a 1xx head or a proxy's head came before the final one
    return size * n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->deliver_head()) return 0;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->deliver_head()) return 0;
  t->received += len;
  if (t->request->max_body_bytes != 0 && t->received > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->handler->on_data && !t->handler->on_data(std::string_view(data, len))) {
    t->stopped_by_handler = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancelled && t->request->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_progress = now;
  } else if (t->request->stall_timeout.count() > 0 &&
             now - t->last_progress >= t->request->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Runs before each time libcurl sends the request. libcurl sends it again on its own when a
// reused connection closes without a byte of reply; the server may have acted on the first copy
// (a deduction charged twice), so the second send is refused: the caller sees a connection
// failure and its retry policy decides, counts and logs the next attempt.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends == 1) return CURL_PREREQFUNC_OK;
  t->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// Removes the URL's query from a libcurl text, in case some message quotes the URL.
std::string scrub(std::string text, std::string_view url) {
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q);
    for (auto pos = text.find(query); pos != std::string::npos; pos = text.find(query, pos)) {
      text.replace(pos, query.size(), "?...");
      pos += 4;
    }
  }
  return text;
}

Error make_error(ErrorKind kind, std::string message, const Transfer* t = nullptr) {
  Error e{kind, std::move(message), std::nullopt};
  if (t && t->head_delivered) e.status = t->status;
  // libcurl runs the pre-request hook once the connection is there, just before it sends.
  if (t) e.request_sent = t->sends > 0;
  return e;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Build:
      return "request could not be built";
    case ErrorKind::Connect:
      return "connection failed";
    case ErrorKind::Timeout:
      return "timed out";
    case ErrorKind::Body:
      return "reply body failed";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      return "transport error";
  }
  return "transport error";
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      codec::append_hex(out, c, codec::HexCase::Upper);
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

struct Client::Impl {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);  // keeps the connection cache
        return c;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* c) {
    std::lock_guard lock(mu);
    if (idle.size() < MAX_IDLE_HANDLES) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }

  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }

  std::expected<std::uint16_t, Error> run(const Request& req, const StreamHandler& handler,
                                          std::vector<Header>* headers_out);
};

std::expected<std::uint16_t, Error> Client::Impl::run(const Request& req,
                                                      const StreamHandler& handler,
                                                      std::vector<Header>* headers_out) {
  if (!settings::url_allowed(req.url))
    return std::unexpected(make_error(ErrorKind::Build, "URL not allowed: " + redact_url(req.url)));
  for (const auto& h : req.headers) {
    if (h.name.empty() || !header_value_ok(h.name) || h.name.find(':') != std::string::npos)
      return std::unexpected(make_error(ErrorKind::Build, "invalid header name"));
    if (!header_value_ok(h.value))
      return std::unexpected(make_error(ErrorKind::Build, "invalid value for header " + h.name));
  }

  CURL* c = take();
  if (!c) return std::unexpected(make_error(ErrorKind::Build, "could not create a transfer"));

  Transfer t;
  t.request = &req;
  t.handler = &handler;
  t.curl = c;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // libcurl drops a header written "name: " with nothing after it; "name;" sends it empty.
  for (const auto& h : req.headers)
    list =
        curl_slist_append(list, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
  bool has_expect = std::any_of(req.headers.begin(), req.headers.end(),
                                [](const Header& h) { return iequals(h.name, "expect"); });
  if (!has_expect) list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    // libcurl reads the body from the request itself while the transfer runs
    static const std::string EMPTY;
    const std::string* b = req.body ? &*req.body : &EMPTY;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b->data());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !t.head_delivered) t.deliver_head();  // a reply without body bytes
  curl_slist_free_all(list);
  // The error buffer points into this frame; a reused handle must not write to it later.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  std::expected<std::uint16_t, Error> result = t.status;
  if (t.stopped_by_handler) {
    result = t.status;
  } else if (t.cancelled) {
    result = std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled", &t));
  } else if (t.too_large) {
    result = std::unexpected(
        make_error(ErrorKind::Body,
                   "reply body larger than " + std::to_string(req.max_body_bytes) + " bytes", &t));
  } else if (t.resend_refused) {
    result = std::unexpected(
        make_error(ErrorKind::Connect, "connection closed before a reply arrived", &t));
  } else if (t.stalled) {
    result = std::unexpected(
        make_error(ErrorKind::Timeout,
                   "no data for " + std::to_string(req.stall_timeout.count()) + " ms", &t));
  } else if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    text = scrub(std::move(text), req.url);
    ErrorKind kind = ErrorKind::Other;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::Timeout;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_GOT_NOTHING:  // the connection closed before a reply head
        kind = ErrorKind::Connect;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = ErrorKind::Build;
        break;
      default:
        kind = t.head_delivered ? ErrorKind::Body : ErrorKind::Other;
        break;
    }
    result = std::unexpected(make_error(kind, std::move(text), &t));
  }
  if (headers_out) *headers_out = std::move(t.headers);
  give_back(c);
  return result;
}

Client::Client() : impl_(std::make_unique<Impl>()) { global_init(); }
Client::~Client() = default;

std::expected<Response, Error> Client::send(const Request& request) {
  Response response;
  StreamHandler handler;
  handler.on_data = [&response](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto status = impl_->run(request, handler, &response.headers);
  if (!status) return std::unexpected(std::move(status.error()));
  response.status = *status;
  return response;
}

std::expected<std::uint16_t, Error> Client::send_streamed(const Request& request,
                                                          const StreamHandler& handler) {
  return impl_->run(request, handler, nullptr);
}

std::shared_ptr<Client> make_client() { return std::make_shared<Client>(); }

}  // namespace veltrane::http
