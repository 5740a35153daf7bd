// The programs of the display tests: the page reports once through a command, and the run waits
// for that report with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "webview/webview.h"

namespace veltrane::webview {

struct PageReport {
  std::mutex mu;
  std::condition_variable changed;
  nlohmann::json data;

  // Takes the page's "report" command (its arguments are the report) and ends the run; the
  // caller holds no lock of mu.
  bool take(Invocation& inv, Application& app) {
    if (inv.command != "report") return false;
    inv.reply->resolve(nullptr);
    std::lock_guard lock(mu);
    data = inv.args;
    changed.notify_all();
    app.exit(0);
    return true;
  }

  // The application's window on the start page, then the loop until the page reported (0) or
  // the bound passed (99). A bound only: the page reports as soon as it is done.
  int run(Application& app, const WindowOptions& window) {
    if (!app.create_window(window)) return 98;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return !data.is_null(); }))
        app.exit(99);
    });
    int code = app.run();
    watchdog.join();
    return code;
  }
};

// The one application of a test program; "cannot open display" when there is none.
inline std::expected<std::shared_ptr<Application>, std::string> create_test_application(
    AppOptions options) {
  std::vector<char*> no_args = {nullptr};
  return Application::create(std::move(options), 0, no_args.data());
}

}  // namespace veltrane::webview
