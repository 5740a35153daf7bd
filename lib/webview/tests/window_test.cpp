// Window operations with a real display (run under xvfb-run; one application per process, so a
// program of its own): the attention request sets the window's urgency hint, which stays until
// the window gets the focus, and sets none on a window that has the focus already. The hint is read
// back from the X server, as a window manager reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

constexpr unsigned URGENCY_HINT = 1u << 8;  // of the WM_HINTS flags (ICCCM)

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The hint flags of the window, or nothing while it is not there.
std::optional<unsigned> hint_flags(const std::string& window) {
  std::string out = run("xprop -id " + window + " -f WM_HINTS 32x ' $0\\n' WM_HINTS 2>/dev/null");
  auto at = out.find(" 0x");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(out.substr(at + 1), nullptr, 16));
}

template <typename Check>
bool within(std::chrono::seconds bound, Check check) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(WindowAttention, TheUrgencyHintStaysUntilTheWindowHasTheFocus) {
  std::vector<char*> no_args = {nullptr};
  auto created = Application::create(AppOptions{}, 0, no_args.data());
  if (!created && created.error() == "cannot open display") GTEST_SKIP() << "no display";
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<Application> app = *created;
  WindowOptions options;
  options.title = "attention-probe";
  ASSERT_TRUE(app->create_window(options));
  EXPECT_FALSE(app->request_attention("other"));
  EXPECT_FALSE(app->unminimize_window("other"));

  // Each step runs on the main thread; this thread reads the X server between them.
  auto on_main = [&](auto fn) {
    std::promise<void> done;
    app->post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  std::vector<std::string> failures;
  std::thread steps([&] {
    std::string window;
    bool found = within(std::chrono::seconds(60), [&] {
      window = run("xdotool search --name '^attention-probe$' 2>/dev/null | head -1");
      while (!window.empty() && window.back() == '\n') window.pop_back();
      return !window.empty() && hint_flags(window);
    });
    if (!found) failures.push_back("no window");
    if (found && (*hint_flags(window) & URGENCY_HINT)) failures.push_back("urgent from the start");
    // With no window manager the keyboard follows the pointer, which starts inside the window:
    // the pointer goes to the far corner, so the window is without the focus until it asks.
    auto focused = [&] {
      bool is = false;
      on_main([&] { is = app->window_state("main").value_or(WindowState{}).focused; });
      return is;
    };
    run("xdotool mousemove --sync 1279 1023");
    if (found && !within(std::chrono::seconds(30), [&] { return !focused(); }))
      failures.push_back("the focus stayed with the window");
    on_main([&] { EXPECT_TRUE(app->request_attention("main")); });
    if (found && !within(std::chrono::seconds(30),
                         [&] { return (hint_flags(window).value_or(0) & URGENCY_HINT) != 0; }))
      failures.push_back("no urgency hint after the request");
    on_main([&] { EXPECT_TRUE(app->unminimize_window("main")); });
    if (found && !(hint_flags(window).value_or(0) & URGENCY_HINT))
      failures.push_back("the hint went without the focus");
    on_main([&] { EXPECT_TRUE(app->focus_window("main")); });
    if (found && !within(std::chrono::seconds(30),
                         [&] { return (hint_flags(window).value_or(0) & URGENCY_HINT) == 0; }))
      failures.push_back("the hint stayed after the focus came");
    // The focus there before the request: no focus-in follows to clear a hint, so none is set.
    // Reading the window's state asks the X server, which then has handled the request's hints.
    if (found && !within(std::chrono::seconds(30), focused))
      failures.push_back("the window never had the focus");
    on_main([&] {
      EXPECT_TRUE(app->request_attention("main"));
      app->window_state("main");
    });
    if (found && (hint_flags(window).value_or(0) & URGENCY_HINT))
      failures.push_back("a hint on the window that has the focus");
    on_main([&] {
      EXPECT_TRUE(app->focus_window("main"));
      EXPECT_TRUE(app->request_attention("main"));
      app->window_state("main");
    });
    if (found && (hint_flags(window).value_or(0) & URGENCY_HINT))
      failures.push_back("a hint after presenting the window that has the focus");
    app->exit(0);
  });
  EXPECT_EQ(app->run(), 0);
  steps.join();
  EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

}  // namespace
}  // namespace veltrane::webview
