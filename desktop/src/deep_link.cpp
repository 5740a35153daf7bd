// Deep links of the veltrane scheme.
#include "deep_link.h"

#include <glib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "command_table.h"
#include "desktop/config.h"
#include "desktop_core/log.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

std::mutex& links_lock() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& links_cell() {
  static std::vector<std::string> links;
  return links;
}

class WebviewWindows : public LinkWindows {
 public:
  explicit WebviewWindows(webview::Application* web) : web_(web) {}
  bool has_main() override { return web_ && web_->has_window("main"); }
  std::expected<void, std::string> unminimize() override { return web_->unminimize_window("main"); }
  std::expected<void, std::string> show() override { return web_->show_window("main"); }
  std::expected<void, std::string> focus() override { return web_->focus_window("main"); }
  std::expected<void, std::string> request_attention() override {
    return web_->request_attention("main");
  }

 private:
  webview::Application* web_;
};

}  // namespace

std::optional<std::string> parse_deep_link(std::string_view text) {
  if (text.empty() || text.size() > 8192 || !utf8::is_valid(text)) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  std::string s(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  bool ours = g_ascii_strcasecmp(g_uri_get_scheme(uri), std::string(DEEP_LINK_SCHEME).c_str()) == 0;
  g_uri_unref(uri);
  if (!ours) return std::nullopt;
  return s;
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (auto link = parse_deep_link(a)) out.push_back(*link);
  return out;
}

std::string loggable_link(std::string_view url) {
  std::string s(url);
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return "<invalid link>";
  std::string out = std::string(g_uri_get_scheme(uri)) + ":";
  if (const char* host = g_uri_get_host(uri)) out += "//" + std::string(host);
  out += g_uri_get_path(uri);
  g_uri_unref(uri);
  return out;
}

std::string loggable_links(const std::vector<std::string>& urls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : urls) list.push_back(loggable_link(u));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handle_deep_link_event(LinkWindows& windows, std::string_view payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : parsed) {
    if (!item.is_string()) return;
    auto link = parse_deep_link(item.get<std::string>());
    if (!link) return;
    urls.push_back(*link);
  }
  dsk_log(Level::Trace, "[DEEPLINK] Received deep link: " + loggable_links(urls));
  if (!windows.has_main()) {
    dsk_log(Level::Error, "[DEEPLINK] Warning: main window not found");
    return;
  }
  if (auto r = windows.unminimize(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to unminimize: " + r.error());
  if (auto r = windows.show(); !r) dsk_log(Level::Error, "[DEEPLINK] Failed to show: " + r.error());
  if (auto r = windows.focus(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to set focus: " + r.error());
  if (auto r = windows.request_attention(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to request attention: " + r.error());
  dsk_log(Level::Trace, "[DEEPLINK] Window operations completed");
}

void set_current_links(std::vector<std::string> links) {
  std::lock_guard lock(links_lock());
  links_cell() = std::move(links);
}

std::vector<std::string> current_links() {
  std::lock_guard lock(links_lock());
  return links_cell();
}

void log_startup_links() {
  auto links = current_links();
  if (!links.empty())
    dsk_log(Level::Trace, "[DEEPLINK] App started with deep link: " + loggable_links(links));
}

void deliver_links(AppState& state, const std::vector<std::string>& links) {
  if (links.empty()) return;
  std::string payload =
      nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)state.app->emit(DEEP_LINK_EVENT, payload);
  webview::Application* web = state.app->web();
  if (!web) return;
  web->post([web, payload] {
    WebviewWindows windows(web);
    handle_deep_link_event(windows, payload);
  });
}

void register_deep_link_commands(CommandTable& table) {
  table.add({"plugin:deep-link|get_current", CommandMode::Sync, {}, [](CommandCall& call) {
               auto links = current_links();
               call.reply->resolve(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
             }});
}

}  // namespace veltrane::desktop
