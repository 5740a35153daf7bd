/*
 * Runs the client against a real HTTP server on the loopback interface. The handler stores the
 * parsed body, waits for the set delay, then answers with the set status. Tests change those two
 * fields between captures to bring about an HTTP error, a timeout and a cancel.
 */
#include "analytics/analytics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace veltrane::analytics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CaptureEndpoint {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::mutex mu;
  std::vector<json> bodies;
  CaptureEndpoint() {
    server.Post("/capture/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends before the sleep, so a slow reply does not keep another handler from
        // storing its body.
        std::lock_guard lock(mu);
        bodies.push_back(json::parse(req.body));
      }
      std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content("{\"status\":1}", "application/json");
    });
    // Bound before the thread starts, so the port is known once the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop() that comes before the loop runs would be lost, and the join would never end.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CaptureEndpoint() {
    server.stop();
    thread.join();
  }
  // The trailing slash exercises the client's trimming: left in place it would give "//capture/",
  // which the route above does not match.
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(AnalyticsClient, CapturesOneRequestPerEventWithKeyAndDistinctId) {
  CaptureEndpoint endpoint;
  Client client({"phc_key", endpoint.host()});
  client.identify("machine-1");
  EXPECT_EQ(client.distinct_id(), "machine-1");
  ASSERT_TRUE(client.capture({"app:launched", "machine-1", {{"is_production", false}}}));
  ASSERT_EQ(endpoint.bodies.size(), 1u);
  EXPECT_EQ(endpoint.bodies[0],
            (json{{"api_key", "phc_key"},
                  {"event", "app:launched"},
                  {"distinct_id", "machine-1"},
                  {"properties", {{"is_production", false}, {"$lib", "veltrane-desktop"}}}}));
}

TEST(AnalyticsClient, FailuresAreTextsAndCapturesEndInTime) {
  CaptureEndpoint endpoint;
  endpoint.status = 500;
  Client failing({"k", endpoint.host()});
  EXPECT_EQ(failing.capture({"e", "d"}).error(), "analytics capture failed: HTTP 500");

  endpoint.status = 200;
  endpoint.delay = 2s;
  // The 200 ms limit ends long before the 2 s reply. Only the prefix is checked, as the rest is
  // the transport's text.
  Client slow({"k", endpoint.host(), 200ms});
  auto late = slow.capture({"e", "d"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("analytics capture failed: ")) << late.error();

  Client patient({"k", endpoint.host(), 60s});
  tasks::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The endpoint still answers 200 after 2 s, so without the cancel at about 100 ms this capture
  // would succeed.
  auto cancelled = patient.capture({"e", "d"}, cancel);
  canceller.join();
  EXPECT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the 60 s limit did not run out
}

}  // namespace
}  // namespace veltrane::analytics
