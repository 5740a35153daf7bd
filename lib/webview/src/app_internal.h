// The GTK 3 / WebKitGTK 4.1 application: the one class behind Application, and what its parts
// share. Each part's members are defined in a file of its own:
//   app.cpp            start-up, the event loop, exit and restart
//   windows.cpp        windows (creation, state, close) and monitors
//   dialogs.cpp        native dialogs over a window
//   navigation.cpp     which loads and new windows are allowed, and the hand-off to the browser
//   content_rules.cpp  the top-frame content filter, the start-up scripts, the network limit
//   downloads.cpp      the engine's own downloads, every one refused
//   assets.cpp         the custom scheme that serves the built-in assets with their policy
//   messages.cpp       page commands to the program's handler, events to the page
// Everything here runs on the main thread except the members that say otherwise, which marshal
// through the default main context.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network_gate.h"
#include "webview/webview.h"

namespace veltrane::webview {

// The most the web engine stores for one origin, and for all of them together (the page's
// frames are origins of their own), in the data folder.
inline constexpr std::uint64_t ORIGIN_STORAGE_BYTES = 256ull << 20;
inline constexpr std::uint64_t TOTAL_STORAGE_BYTES = 512ull << 20;

// Queues a std::function to the main loop, always, from any thread.
void invoke_on_main(std::function<void()> fn);

struct Window {
  std::string label;
  std::string start_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool load_held = false;   // the start page waits for the content rules
  bool page_shown = false;  // a document of the built-in origin has been committed
  // When the window system last gave the view a press of the user's (a button or a key), by
  // the monotonic clock in microseconds; 0 for never. A page's script cannot make one.
  std::int64_t last_user_press_us = 0;
};

// The navigations a view was asked to make (of any frame: the decision does not say which),
// newest last, and whether the user started each. A top frame's load that the content rules
// block fails later with only its address; the newest navigation to it says who started it.
class NavigationMemory {
 public:
  void remember(std::string uri, bool by_user) {
    if (entries_.size() == CAPACITY) entries_.pop_front();
    entries_.emplace_back(std::move(uri), by_user);
  }
  bool started_by_user(std::string_view uri) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->first == uri) return it->second;
    return false;
  }

 private:
  static constexpr size_t CAPACITY = 32;
  std::deque<std::pair<std::string, bool>> entries_;
};

class GtkApplication final : public Application {
 public:
  // app.cpp
  GtkApplication(AppOptions options, RenderingChoice rendering, int argc, char** argv);
  // The one application of the process, which the engine's callbacks reach.
  static GtkApplication*& instance();
  bool init();
  int run() override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  std::string engine_version() const override;

  // windows.cpp
  std::expected<void, std::string> create_window(const WindowOptions& o) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> request_attention(std::string_view label) override;
  std::optional<std::array<int, 4>> window_geometry(std::string_view label) override;
  std::optional<WindowState> window_state(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  std::expected<void, std::string> toggle_maximize(std::string_view label) override;
  std::expected<void, std::string> toggle_devtools(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<Monitor> monitor_of_window(std::string_view label) override;
  std::optional<Monitor> monitor_at(int x, int y) override;
  std::optional<std::array<int, 2>> cursor_position() override;

  // dialogs.cpp
  void show_dialog(std::string_view label, DialogRequest request,
                   std::function<void(DialogAnswer)> done) override;
  // A page's print request or script dialog (alert, confirm, prompt) opens the engine's dialog
  // only soon after a press of the user's in that view; a script alone opens none.
  void connect_page_dialogs(Window& w);
  bool pressed_recently(WebKitWebView* view);
  bool print_requested(WebKitWebView* view);
  bool script_dialog_requested(WebKitWebView* view, WebKitScriptDialog* dialog);

  // messages.cpp
  void emit(std::string_view event, std::string payload_json) override;

 private:
  // app.cpp
  void log(quennet::Level level, const std::string& message) const;
  void request_exit(std::optional<int> code);
  void watch_storage();
  void check_storage();

  // windows.cpp
  Window* window_of(WebKitWebView* view);
  void on_window_destroyed(const std::string& label);
  void watch_closes();
  static bool has_focus(GtkWindow* window);
  static void set_window_background(GtkWidget* window, Rgba c);
  static Monitor describe(GdkMonitor* m);

  // navigation.cpp
  void connect_navigation(WebKitWebView* view);
  void on_load_changed(WebKitWebView* view, WebKitLoadEvent event);
  gboolean on_load_failed(WebKitWebView* view, const gchar* uri, GError* error);
  gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type);
  static bool same_document(std::string_view address, std::string_view start);
  void hand_off(const Window& window, const std::string& uri, bool by_user);

  // content_rules.cpp
  WebKitUserContentManager* new_user_content(const WindowOptions& o);
  static void add_script(WebKitUserContentManager* content, const std::string& source,
                         const char* world = nullptr);
  void limit_network(WebKitWebContext* web);
  void limit_view_network(WebKitSettings* settings);
  void compile_content_rules();
  void on_content_rules(WebKitUserContentFilter* filter, const std::string& failure);
  void start_page(Window& w);

  // downloads.cpp
  void refuse_downloads(WebKitWebContext* web);
  void refuse_download(WebKitDownload* download);
  void cancel_download(WebKitDownload* download, std::string_view name);

  // assets.cpp
  void register_asset_scheme(WebKitWebContext* web);
  void serve_asset(WebKitURISchemeRequest* request);

  // messages.cpp
  void connect_messages(WebKitUserContentManager* content, const std::string& label);
  gboolean on_message(const char* label, JSCValue* value, WebKitScriptMessageReply* reply);

  AppOptions options_;
  RenderingChoice rendering_;
  WebKitWebContext* web_context_ = nullptr;  // made once in init, never destroyed
  std::shared_ptr<NetworkGate> gate_;        // the engine's way out to host names
  bool storage_clearing_ = false;            // a clearing of the engine's storage is under way
  std::string nonce_;
  std::vector<std::string> argv_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  int exit_code_ = 0;
  // Main thread only: every exit request reaches request_exit through the main loop.
  bool quit_requested_ = false;
  bool loop_running_ = false;
  std::atomic<bool> loop_done_{false};
  NavigationMemory navigations_;
  // The compiled top-frame rules (none when they could not be compiled), once settled.
  WebKitUserContentFilter* top_frame_rules_ = nullptr;
  bool rules_settled_ = false;
};

}  // namespace veltrane::webview
