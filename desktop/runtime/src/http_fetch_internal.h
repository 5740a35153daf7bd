// The runtime's two HTTP needs, kept narrow: a streamed GET for the uv download and a bounded
// GET for the health poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::runtime::http {

struct StreamHandlers {
  // Called once when the response head has arrived; an error text aborts the transfer and is
  // returned as it stands.
  std::function<std::expected<void, std::string>(long status, std::optional<std::uint64_t> length)>
      on_response;
  // Called for each body chunk; an error text aborts the transfer and is returned as it stands.
  std::function<std::expected<void, std::string>(const char* data, std::size_t size)> on_chunk;
};

struct StreamLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives nothing for this long counts as stalled.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // The whole download, redirects included: the archive (about 20 MiB) takes this long below
  // 25 KiB/s, so a peer that trickles it fails as a time-out instead of holding the set-up.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(15)};
};

enum class Stage { BeforeResponse, Body, Handler };
struct StreamError {
  Stage stage;
  std::string text;  // the client's error text, or the handler's text
  std::string url;   // the address that failed (after redirects), as requested
};

std::expected<void, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers,
                                            const StreamLimits& limits = {});

// One GET with a whole-request time-out; the response status and body (up to 1 MiB), or the
// client's error text. `reached`, when given, gets the address and port the connection went to,
// whatever came of the request once there was one.
struct Answer {
  long status = 0;
  std::string body;
};
struct Reached {
  std::string address;
  std::uint16_t port = 0;
};
std::expected<Answer, std::string> get_answer(const std::string& url,
                                              std::chrono::milliseconds timeout,
                                              std::optional<Reached>* reached = nullptr);

// "404 Not Found"
std::string status_text(long status);

}  // namespace veltrane::runtime::http
