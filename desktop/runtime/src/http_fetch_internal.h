// The runtime's two HTTP needs, kept narrow so that the project's HTTP layer can replace this
// one file: a streamed GET for the uv download and a bounded GET for the health poll.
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
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than this many bytes per second for `low_speed_time` counts as stalled.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

enum class Stage { BeforeResponse, Body, Handler };
struct StreamError {
  Stage stage;
  std::string text;  // the client's error text, or the handler's text
};

std::expected<void, StreamError> get_stream(const std::string& url, const StreamHandlers& handlers,
                                            const StreamLimits& limits = {});

// One GET with a whole-request time-out; the response status, or the client's error text.
std::expected<long, std::string> get_status(const std::string& url, std::chrono::milliseconds timeout);

// "404 Not Found"
std::string status_text(long status);

}  // namespace veltrane::runtime::http
