// A fake ingestion endpoint on 127.0.0.1 for the C++ tests: records what it receives and answers
// GET /health, GET /table/<key> and POST /ingest as scripted.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Received {
  std::string method, path, body;
  httplib::Headers headers;
};

class Endpoint {
 public:
  // Returns only after the server reports that it is running, so a test can send to url() at once.
  Endpoint() {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.method, req.path, req.body, req.headers});
    };
    server_.Get("/health", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = health_status.load();
    });
    server_.Get(R"(/table/(.*))",
                [this, record](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  // record has released the mutex by now; std::mutex is not recursive, so holding
                  // it across both steps would deadlock. Taking it again keeps the status and body
                  // from one set_table call together.
                  std::lock_guard lock(mutex_);
                  res.status = table_status;
                  res.set_content(table_body, "application/json");
                });
    server_.Post("/ingest", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = ingest_status.load();
      res.set_content(ingest_body, "text/plain");
    });
    // The system picks a free port. Binding before the thread starts means port_ is known before
    // anything calls url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    // stop() makes listen_after_bind return, which lets join() finish. The join must come before
    // the members go, because the handlers use them and destroying a joinable thread terminates
    // the process.
    server_.stop();
    thread_.join();
  }

  std::string url(std::string suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }
  void set_table(int status, std::string body) {
    std::lock_guard lock(mutex_);
    table_status = status;
    table_body = std::move(body);
  }

  std::atomic<int> health_status{200};
  std::atomic<int> ingest_status{204};
  // The /ingest handler reads this without the mutex, so change it only while no upload is in
  // flight.
  std::string ingest_body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  int table_status = 404;
  std::string table_body;
};

}  // namespace fake
