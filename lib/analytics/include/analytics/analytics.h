// A small product-analytics client for a PostHog-compatible capture endpoint: identify (a
// distinct id for the process, nothing sent) and capture (one event per request, sent at once,
// never retried or stored). Each capture is bounded in time and can be cancelled, so a sender
// that must not hold up its caller (a service thread, a shutdown) can rely on it ending.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/http.h"
#include "tasks/tasks.h"

namespace veltrane::analytics {

struct ClientConfig {
  std::string api_key;  // the project key
  std::string host;     // scheme and host of the capture service; a trailing "/" is dropped
  std::chrono::milliseconds timeout{10'000};  // one capture, connection included
};

struct CaptureRequest {
  std::string event;
  std::string distinct_id;
  nlohmann::json properties = nlohmann::json::object();
};

// The request body of one capture: {"api_key", "event", "distinct_id", "properties"}, the
// properties with the client's "$lib" added.
nlohmann::json capture_body(const ClientConfig& config, const CaptureRequest& request);

class Client {
 public:
  Client(ClientConfig config, std::shared_ptr<http::Client> http = http::make_client());

  void identify(std::string distinct_id);
  std::optional<std::string> distinct_id() const;

  // Sends the event; the error is a readable text ("analytics capture failed: HTTP 500", the
  // transport's text). Safe to call from several threads at once.
  std::expected<void, std::string> capture(const CaptureRequest& request,
                                           const tasks::CancelToken& cancel = {});

  const ClientConfig& config() const { return config_; }

 private:
  ClientConfig config_;
  std::shared_ptr<http::Client> http_;
  mutable std::mutex mu_;
  std::optional<std::string> distinct_id_;
};

}  // namespace veltrane::analytics
