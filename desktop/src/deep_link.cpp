// Deep links of the veltrane scheme.
#include "deep_link.h"

#include <glib.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "base/no_destructor.h"
#include "command_table.h"
#include "desktop/config.h"
#include "desktop_core/log.h"
#include "url/url.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

// The web-view application is borrowed, not owned. Only has_main() tolerates a null pointer; the
// other operations dereference it, so has_main() must have returned true first, as
// handle_deep_link_event ensures.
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

namespace {

// The longest link delivered: far above any link the program is sent, far below what a hand-over
// to the running instance may carry.
constexpr std::size_t MAX_LINK_BYTES = 8192;

// The cast matters because std::isxdigit is undefined for negative values, which a plain char
// holding a UTF-8 byte can be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool names_link_scheme(std::string_view text) {
  const std::string_view scheme = DEEP_LINK_SCHEME;
  // The size test comes first so that the index of the colon is inside the text; a bare scheme
  // without a colon does not count.
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  return g_ascii_strncasecmp(text.data(), scheme.data(), scheme.size()) == 0;
}

// Checks run from cheapest to the GLib parse, and the first failure wins. Each reason is a clause
// without the link's text, because sort_link_args puts it after the argument's place.
std::expected<std::string, std::string> check_deep_link(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("it is empty"));
  if (text.size() > MAX_LINK_BYTES)
    return std::unexpected("it is " + std::to_string(text.size()) + " bytes long, more than the " +
                           std::to_string(MAX_LINK_BYTES) + " bytes a link may take");
  if (!utf8::is_valid(text)) return std::unexpected(std::string("it is not UTF-8 text"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass, being parts of characters already validated. Refusing NUL here also
    // means that c_str() below hands GLib the whole text, not a part cut short.
    if (c < 0x21 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", c);
      return std::unexpected(std::string("it holds a ") +
                             (c == ' ' ? "space" : "control character") + " (" + code +
                             ") at byte " + std::to_string(i + 1));
    }
    // The bounds test guards both reads: in "a%4" the sign is at index 1 and 1 + 2 >= 3 refuses
    // it, while "a%41" has size 4 and goes on to the digit tests.
    if (c == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])))
      return std::unexpected(
          "it holds a percent sign not followed by two hexadecimal digits at byte " +
          std::to_string(i + 1));
  }
  std::string s(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::unexpected(std::string("it is not a well-formed URL"));
  }
  // The scheme string belongs to the parsed URI, so it is compared before the unref.
  bool ours = g_ascii_strcasecmp(g_uri_get_scheme(uri), std::string(DEEP_LINK_SCHEME).c_str()) == 0;
  g_uri_unref(uri);
  if (!ours) return std::unexpected("its scheme is not " + std::string(DEEP_LINK_SCHEME));
  // The text is returned as it was given, so a scheme in capitals stays in capitals.
  return s;
}

std::optional<std::string> parse_deep_link(std::string_view text) {
  auto link = check_deep_link(text);
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  return sort_link_args(args).links;
}

LinkArgs sort_link_args(const std::vector<std::string>& args) {
  LinkArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An argument that is neither a link nor begins with the scheme is skipped without a record.
    // For {"--x", "veltrane:%"} the second argument is refused as argument 2, with the fault at
    // byte 10.
    if (auto link = check_deep_link(args[i]))
      out.links.push_back(std::move(*link));
    else if (names_link_scheme(args[i]))
      // Named by its place only: the refused text may carry a one-time code.
      out.refused.push_back("the link in argument " + std::to_string(i + 1) + ": " + link.error());
  }
  return out;
}

std::string links_for_log(const std::vector<std::string>& urls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& u : urls) list.push_back(url::loggable(u));
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw from a log call.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one item that is not a string or not an acceptable link drops the whole payload
// before anything is logged or any window moves.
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
  dsk_log(Level::Trace, "[DEEPLINK] Received deep link: " + links_for_log(urls));
  if (!windows.has_main()) {
    dsk_log(Level::Error, "[DEEPLINK] Warning: main window not found");
    return;
  }
  // The steps are independent: a failure is logged and the next one still runs.
  if (auto r = windows.unminimize(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to unminimize: " + r.error());
  if (auto r = windows.show(); !r) dsk_log(Level::Error, "[DEEPLINK] Failed to show: " + r.error());
  if (auto r = windows.focus(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to set focus: " + r.error());
  if (auto r = windows.request_attention(); !r)
    dsk_log(Level::Error, "[DEEPLINK] Failed to request attention: " + r.error());
  dsk_log(Level::Trace, "[DEEPLINK] Window operations completed");
}

// Sets only what current() answers. These links are not put among the held ones, so page_ready()
// does not announce them.
void LinkInbox::set_start_links(std::vector<std::string> links) {
  std::lock_guard lock(mu_);
  current_ = std::move(links);
}

void LinkInbox::arrive(std::vector<std::string> links, const Deliver& deliver) {
  if (links.empty()) return;
  // Delivery happens under the lock, so held links and newer ones reach the page in order.
  std::lock_guard lock(mu_);
  // Copied before the list may be moved into held_ below. Since `deliver` runs with the mutex
  // held, it must not call back into this inbox on the same thread.
  current_ = links;
  if (page_ready_)
    deliver(links);
  else
    held_.push_back(std::move(links));
}

void LinkInbox::page_ready(const Deliver& deliver) {
  std::lock_guard lock(mu_);
  // The flag and the held lists change under one lock, so no list can slip in between and be
  // stranded. If A and B came earlier, they are delivered in that order and a later C goes
  // straight through; a repeated call finds nothing held.
  page_ready_ = true;
  for (const auto& links : held_) deliver(links);
  held_.clear();
}

std::vector<std::string> LinkInbox::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Counts held lists, one per arrival, not single links.
std::size_t LinkInbox::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

LinkInbox& link_inbox() {
  // The instance's listening thread hands links to it while the process exits.
  static base::NoDestructor<LinkInbox> inbox;
  return *inbox;
}

void set_current_links(std::vector<std::string> links) {
  link_inbox().set_start_links(std::move(links));
}

std::vector<std::string> current_links() { return link_inbox().current(); }

void log_refused_links(const std::vector<std::string>& refused) {
  for (const auto& why : refused) dsk_log(Level::Warn, "[DEEPLINK] Refused deep link: " + why);
}

void log_startup_links() {
  auto links = current_links();
  if (!links.empty())
    dsk_log(Level::Trace, "[DEEPLINK] App started with deep link: " + links_for_log(links));
}

namespace {

// The event to the page, then the window operations on the main thread.
void announce(AppState& state, const std::vector<std::string>& links) {
  std::string payload = nlohmann::json(links).dump();
  (void)state.app->emit(DEEP_LINK_EVENT, payload);
  webview::Application* web = state.app->web();
  if (!web) return;
  // The payload is captured by value because the task may run after the caller's links are gone.
  web->post([web, payload] {
    WebviewWindows windows(web);
    handle_deep_link_event(windows, payload);
  });
}

}  // namespace

void deliver_links(AppState& state, const std::vector<std::string>& links) {
  // Capturing the state by reference is enough: the inbox uses the callback during this call only
  // and stores just the links. Held ones go to the callback that page_ready() is given.
  link_inbox().arrive(links, [&state](const auto& l) { announce(state, l); });
}

void deep_links_page_ready(AppState& state) {
  link_inbox().page_ready([&state](const auto& l) { announce(state, l); });
}

void register_deep_link_commands(CommandTable& table) {
  table.add({"plugin:deep-link|get_current", CommandMode::Sync, {}, [](CommandCall& call) {
               auto links = current_links();
               // No links resolves to null rather than an empty array.
               call.reply->resolve(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
             }});
}

}  // namespace veltrane::desktop
