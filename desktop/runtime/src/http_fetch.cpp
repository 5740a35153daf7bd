#include <curl/curl.h>

#include <mutex>

#include "http_fetch_internal.h"

namespace veltrane::runtime::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const StreamHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool response_seen = false;
  std::optional<std::string> handler_error;
};

bool deliver_head(Transfer& t) {
  if (t.response_seen) return true;
  t.response_seen = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> len;
  if (length >= 0) len = static_cast<std::uint64_t>(length);
  if (t.handlers->on_response) {
    auto r = t.handlers->on_response(status, len);
    if (!r) {
      t.handler_error = r.error();
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a head; a 1xx interim head is followed by another one.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !deliver_head(t)) return 0;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!deliver_head(t)) return 0;
  if (t.handlers->on_chunk) {
    auto r = t.handlers->on_chunk(data, size * n);
    if (!r) {
      t.handler_error = r.error();
      return 0;
    }
  }
  return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

std::expected<void, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers,
                                            const StreamLimits& limits) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(StreamError{Stage::BeforeResponse, "failed to create client"});
  Transfer t{&handlers, curl};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);  // the release site answers with a redirect
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && !t.handler_error) deliver_head(t);  // an empty body still has a head
  curl_easy_cleanup(curl);
  if (t.handler_error) return std::unexpected(StreamError{Stage::Handler, *t.handler_error});
  if (rc != CURLE_OK) {
    return std::unexpected(
        StreamError{t.response_seen ? Stage::Body : Stage::BeforeResponse, curl_text(rc, detail)});
  }
  return {};
}

std::expected<long, std::string> get_status(const std::string& url, std::chrono::milliseconds timeout) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("failed to create client"));
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(curl_text(rc, detail));
  return status;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

}  // namespace veltrane::runtime::http
