// An application handle that records what the desktop code asks of the framework.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_core/app_handle.h"

namespace veltrane::desktop::testing {

class FakeApp : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
    cv_.notify_all();
    return {};
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::filesystem::path("/nonexistent/resources");
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/nonexistent/data");
  }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
    return std::filesystem::path("/nonexistent/cache");
  }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override {
    return std::filesystem::path("/nonexistent/data/logs");
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
    cv_.notify_all();
  }
  [[noreturn]] void restart() override {
    {
      std::lock_guard lock(mu_);
      ++restarts_;
      cv_.notify_all();
    }
    // A real restart replaces the process; here the calling thread simply never comes back.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }
  int restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  // Waits until `done()` holds (checked under the lock) or two seconds pass.
  template <class Pred>
  bool wait_until(Pred done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] { return done(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exits_;
  int restarts_ = 0;

 public:
  // For wait_until predicates, which run with the lock held.
  const std::vector<int>& exits_locked() const { return exits_; }
  int restarts_locked() const { return restarts_; }
};

}  // namespace veltrane::desktop::testing
