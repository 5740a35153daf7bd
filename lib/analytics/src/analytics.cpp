/*
 * Turns one event into a JSON POST and maps the outcome to success or an error text. The
 * constructor trims the host once, so capture can append its path directly. The mutex guards only
 * the id stored by identify; capture sends the id in its request instead.
 */
#include "analytics/analytics.h"

namespace veltrane::analytics {
namespace {

constexpr std::string_view CAPTURE_PATH = "/capture/";
constexpr std::string_view LIBRARY_NAME = "veltrane-desktop";

}  // namespace

nlohmann::json capture_body(const ClientConfig& config, const CaptureRequest& request) {
  // String indexing on an array or a number would throw, so properties that are not an object are
  // replaced by an empty one.
  nlohmann::json properties =
      request.properties.is_object() ? request.properties : nlohmann::json::object();
  // Set on the copy, so a caller's own "$lib" is overwritten there and the request stays
  // unchanged.
  properties["$lib"] = LIBRARY_NAME;
  return {{"api_key", config.api_key},
          {"event", request.event},
          {"distinct_id", request.distinct_id},
          {"properties", std::move(properties)}};
}

Client::Client(ClientConfig config, std::shared_ptr<http::Client> http)
    : config_(std::move(config)), http_(std::move(http)) {
  while (config_.host.ends_with('/')) config_.host.pop_back();
}

void Client::identify(std::string distinct_id) {
  std::lock_guard lock(mu_);
  distinct_id_ = std::move(distinct_id);
}

std::optional<std::string> Client::distinct_id() const {
  std::lock_guard lock(mu_);
  return distinct_id_;
}

std::expected<void, std::string> Client::capture(const CaptureRequest& request,
                                                 const tasks::CancelToken& cancel) {
  http::Request req;
  req.method = "POST";
  req.url = config_.host + std::string(CAPTURE_PATH);
  req.headers = {{"content-type", "application/json"}};
  // Invalid UTF-8 becomes U+FFFD; with the default handler dump would throw.
  req.body =
      capture_body(config_, request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.connect_timeout = config_.timeout;
  req.total_timeout = config_.timeout;
  req.max_body_bytes = 64 * 1024;
  req.cancelled = [cancel] { return cancel.cancelled(); };
  auto reply = http_->send(req);
  if (!reply) return std::unexpected("analytics capture failed: " + reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("analytics capture failed: HTTP " + std::to_string(reply->status));
  return {};
}

}  // namespace veltrane::analytics
