// Deep links of the veltrane scheme.
#include "deep_link.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "command_table.h"
#include "desktop/config.h"
#include "desktop_core/log.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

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

void LinkInbox::set_start_links(std::vector<std::string> links) {
  std::lock_guard lock(mu_);
  current_ = std::move(links);
}

void LinkInbox::arrive(std::vector<std::string> links, const Deliver& deliver) {
  if (links.empty()) return;
  // Delivery happens under the lock, so held links and newer ones reach the page in order.
  std::lock_guard lock(mu_);
  current_ = links;
  if (page_ready_)
    deliver(links);
  else
    held_.push_back(std::move(links));
}

void LinkInbox::page_ready(const Deliver& deliver) {
  std::lock_guard lock(mu_);
  page_ready_ = true;
  for (const auto& links : held_) deliver(links);
  held_.clear();
}

std::vector<std::string> LinkInbox::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::size_t LinkInbox::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

LinkInbox& link_inbox() {
  // Never destroyed: threads still running while the process exits use it.
  static LinkInbox& inbox = *new LinkInbox();
  return inbox;
}

void set_current_links(std::vector<std::string> links) {
  link_inbox().set_start_links(std::move(links));
}

std::vector<std::string> current_links() { return link_inbox().current(); }

void log_startup_links() {
  auto links = current_links();
  if (!links.empty())
    dsk_log(Level::Trace, "[DEEPLINK] App started with deep link: " + loggable_links(links));
}

namespace {

// The event to the page, then the window operations on the main thread.
void announce(AppState& state, const std::vector<std::string>& links) {
  std::string payload = nlohmann::json(links).dump();
  (void)state.app->emit(DEEP_LINK_EVENT, payload);
  webview::Application* web = state.app->web();
  if (!web) return;
  web->post([web, payload] {
    WebviewWindows windows(web);
    handle_deep_link_event(windows, payload);
  });
}

}  // namespace

void deliver_links(AppState& state, const std::vector<std::string>& links) {
  link_inbox().arrive(links, [&state](const auto& l) { announce(state, l); });
}

void deep_links_page_ready(AppState& state) {
  link_inbox().page_ready([&state](const auto& l) { announce(state, l); });
}

void register_deep_link_commands(CommandTable& table) {
  table.add({"plugin:deep-link|get_current", CommandMode::Sync, {}, [](CommandCall& call) {
               auto links = current_links();
               call.reply->resolve(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
             }});
}

}  // namespace veltrane::desktop
