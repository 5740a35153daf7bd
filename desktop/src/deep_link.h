// veltrane:// links: the links the program was started with, new links a later launch handed
// over, the event that announces them and the handler that brings the window forward.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::desktop {

struct AppState;
class CommandTable;

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

// The link when it is a well-formed URL of our scheme without control characters or spaces, at
// most 8192 bytes of UTF-8 with every percent sign starting an escape; else why it is not one.
std::expected<std::string, std::string> check_deep_link(std::string_view text);
std::optional<std::string> parse_deep_link(std::string_view text);
// The text begins with our scheme and a colon (any letter case): it is meant as a link.
bool names_link_scheme(std::string_view text);
// The arguments that are links of our scheme, in order, and for each argument meant as a link
// that is not one, the sentence that names it (by its place) and says why it is refused.
struct LinkArgs {
  std::vector<std::string> links;
  std::vector<std::string> refused;
};
LinkArgs sort_link_args(const std::vector<std::string>& args);
std::vector<std::string> links_in(const std::vector<std::string>& args);
// The links as a log line names them, a JSON list of their loggable forms (url::loggable: scheme,
// host and path only, since a query or fragment may carry one-time codes).
std::string links_for_log(const std::vector<std::string>& urls);

// The window operations the handler uses; the program's run over the web-view layer.
class LinkWindows {
 public:
  virtual ~LinkWindows() = default;
  virtual bool has_main() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> request_attention() = 0;
};

// The handler of one event payload (a JSON array of URL texts); a malformed one is ignored.
void handle_deep_link_event(LinkWindows& windows, std::string_view payload);

// Where links wait for the page. The page learns of links only by listening, and it says it
// listens with frontend_ready; a link that arrives before then would be announced to no one, so
// it is held and delivered when the page is ready. The latest links are what get_current
// answers, so a page that starts listening late still finds them.
class LinkInbox {
 public:
  using Deliver = std::function<void(const std::vector<std::string>&)>;
  // The links of the command line: the current links until a launch hands over others.
  void set_start_links(std::vector<std::string> links);
  // New links become the current ones; they go to `deliver` now when the page is ready, else
  // when it becomes ready. Empty lists are ignored.
  void arrive(std::vector<std::string> links, const Deliver& deliver);
  // The page listens: the held lists go to `deliver` in the order they came; later ones at once.
  void page_ready(const Deliver& deliver);
  std::vector<std::string> current() const;
  std::size_t held() const;

 private:
  mutable std::mutex mu_;
  bool page_ready_ = false;
  std::vector<std::string> current_;
  std::vector<std::vector<std::string>> held_;
};

// The program's one inbox.
LinkInbox& link_inbox();

// Start-up: the links of the command line, and the one record the setup step writes of them.
void set_current_links(std::vector<std::string> links);
std::vector<std::string> current_links();
void log_startup_links();
// One log record per refused link ("[DEEPLINK] Refused deep link: ...").
void log_refused_links(const std::vector<std::string>& refused);

// New links from a later launch: kept as the current links and announced (the event to the page
// and the handler on the main thread) once the page is ready.
void deliver_links(AppState& state, const std::vector<std::string>& links);
// The page said it listens (frontend_ready): links that came before are announced now.
void deep_links_page_ready(AppState& state);

void register_deep_link_commands(CommandTable& table);

}  // namespace veltrane::desktop
