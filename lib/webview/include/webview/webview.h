// Our thin web-view framework over GTK 3 and WebKitGTK 4.1: one application with labelled
// windows, built-in assets served on a custom scheme with a content-security policy, top-frame
// start-up scripts, page-to-program commands with promise answers, events to the page, run
// events, exit and restart. This header carries no GTK or WebKit type; every GTK call happens
// on the main thread, and the members documented "any thread" marshal to it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quennet/logger.h"
#include "webview/access.h"

namespace veltrane::webview {

// The scheme and host of the built-in asset origin; never the deep-link scheme.
inline constexpr std::string_view ASSET_SCHEME = "veltrane-app";
inline constexpr std::string_view ASSET_HOST = "localhost";
// veltrane-app://localhost
std::string asset_origin();
// The host name under which the framework's command channel is named in the page's policy.
// Nothing serves it: the page's commands travel inside the program, and no request to this host
// (any port, any name below it) leaves the program.
inline constexpr std::string_view IPC_HOST = "ipc.localhost";
// Whether a host is IPC_HOST or a name below it, in any letter case, with or without a final dot.
bool under_ipc_host(std::string_view host);

struct Asset {
  std::string mime_type;
  std::string body;  // decoded bytes
};
// Looks an asset up by exact path ("/index.html"); nothing when there is none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct Icon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;  // inner size when not maximised
  bool centered = true;
  bool maximized = false;
  bool visible = true;
  Rgba background;
  std::string url;                        // e.g. asset_origin() + "/index.html"
  std::vector<std::string> init_scripts;  // top frame only, before the page's own scripts
  bool console_to_stdout = false;         // the page's console messages on standard output
  // URL patterns ("http://localhost:8743/*") the page may read without CORS headers.
  std::vector<std::string> cors_allowlist;
};

// One answer channel of a page command. The first answer wins; later ones are dropped. An
// invocation dropped without an answer rejects with "command ended without an answer".
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(nlohmann::json value) = 0;  // any thread
  virtual void reject(nlohmann::json error) = 0;   // any thread
  // For answers whose member order is part of the contract; the plain form sorts keys. The
  // default keeps the value but not its order.
  virtual void resolve_ordered(nlohmann::ordered_json value) { resolve(nlohmann::json(value)); }
  // Resolves with a value already written as its JSON text inside the answer's own text
  // (begin_answer_text .. end_answer_text), so a large answer is never copied on its way. The
  // default parses the value back and resolves with it.
  virtual void resolve_answer_text(std::string answer_text);
  // Keeps `hold` until the web view has taken this reply's answer, or the reply ends without
  // one: whatever counted the answer's bytes counts them through every copy on the way to the
  // page. Call it before answering.
  virtual void hold_until_delivered(std::shared_ptr<void> hold);

 protected:
  // What hold_until_delivered was given, for a reply that lets it go once its answer is taken.
  std::vector<std::shared_ptr<void>> take_holds();

 private:
  std::mutex holds_mu_;
  std::vector<std::shared_ptr<void>> holds_;
};

// The text of a resolved answer: begin_answer_text(value_bytes) gives its opening, with room
// reserved for a value of `value_bytes` bytes of JSON text; append the value's text, then
// end_answer_text. answer_text_bytes(value_bytes) is the length of the whole.
std::string begin_answer_text(std::size_t value_bytes);
void end_answer_text(std::string& text);
std::size_t answer_text_bytes(std::size_t value_bytes);
using ReplyPtr = std::shared_ptr<Reply>;

struct Invocation {
  std::string window_label;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  ReplyPtr reply;
  // The scopes the access list hands a plug-in command (empty for the program's own).
  AccessGrant grant;
};

// Returns false when the command is not known; the layer then rejects with its standard
// "command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;
// Whether a command that passed the sender check may run at all (the command access list);
// the error is the text the page's promise rejects with.
using CommandAccess = std::function<std::expected<void, std::string>(const Invocation&)>;

enum class RunEventKind { ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;        // ExitRequested: the requested code, none for a closed window
  std::function<void()> prevent;  // ExitRequested only: keep the event loop running
};
using RunEventHandler = std::function<void(const RunEvent&)>;

// The layer's own records, at the logging library's levels.
using LayerLog = std::function<void(quennet::Level level, std::string_view message)>;

struct AppOptions {
  std::string identifier;
  std::string content_security_policy;  // sent with every built-in asset
  AssetLookup assets;
  std::vector<std::string> plugin_scripts;  // after the bridge, before the window's own scripts
  std::optional<Icon> default_icon;
  // Every page command passes, in this order: the sender check (origin and nonce), then the
  // access list of plug-in commands (none: every checked command may run; it fills the
  // invocation's grant), then command_access (empty: no further check), then on_command.
  std::shared_ptr<const AccessAuthority> access;
  CommandAccess command_access;
  CommandHandler on_command;
  RunEventHandler on_run_event;
  // A window's top frame stays on the built-in origin: a document load anywhere else is blocked
  // before its request leaves. An http(s) address of a navigation the user started is offered
  // here with the window's label (the system browser), which answers whether it admitted the
  // address. Empty: every such navigation is only refused.
  std::function<bool(std::string_view window_label, const std::string& url)> open_external;
  // The origins ("https://frames.example") whose documents the page may show in its frames, as
  // its content-security policy admits them. A navigation of any frame elsewhere is refused
  // before its request is made (see navigation_admitted).
  std::vector<std::string> frame_origins;
  // A folder of the program's own, which no page can read, for the web engine's compiled
  // content rules. Empty: the user's cache folder, under the program's name.
  std::filesystem::path private_dir;
  LayerLog log;  // empty: the layer's records go nowhere
  // The longest command message (its JSON text, arguments included) the layer parses; a longer
  // one is refused unread, before the sender check, so that no page can make the program build
  // what it sends. 0: no bound.
  std::size_t max_message_bytes = 0;
};

// What the window system reports of a window (positions and sizes in logical pixels).
struct WindowState {
  std::string title;
  int inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false,
       resizable = true, decorated = true, closable = true, maximizable = true, minimizable = true,
       always_on_top = false, enabled = true;
  double scale_factor = 1.0;
  std::string theme;  // "light" or "dark"
};

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1.0;
};

// A native dialog. Message: one button; Ask: yes/no; Confirm: ok/cancel; Open and Save: a file
// chooser.
struct DialogRequest {
  enum class Kind { Message, Ask, Confirm, Open, Save } kind = Kind::Message;
  std::string title;
  std::string message;
  std::string level = "info";  // "info", "warning" or "error"
  std::string ok_label, cancel_label;
  bool directory = false, multiple = false;  // Open only
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};
// Message, Ask, Confirm: whether the user agreed. Open, Save: the picked paths (empty when the
// dialog was dismissed).
struct DialogAnswer {
  bool agreed = false;
  std::vector<std::string> paths;
};

// What Application::create answers when GTK cannot open a display.
inline constexpr std::string_view NO_DISPLAY = "cannot open display";

class Application {
 public:
  // Initialises GTK (fails without a display) and registers the asset scheme.
  static std::expected<std::shared_ptr<Application>, std::string> create(AppOptions options,
                                                                         int argc, char** argv);
  virtual ~Application() = default;

  // Main thread only.
  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  // Restores a minimised window (showing a window does not).
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  // Marks the window as wanting the user's attention (the window system's urgency hint) until
  // it next gets the focus.
  virtual std::expected<void, std::string> request_attention(std::string_view label) = 0;
  // Runs the event loop; returns the exit code the ending request carried.
  virtual int run() = 0;

  // Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void post(std::function<void()> fn) = 0;  // runs fn on the main thread
  // Exit request with a code: run events, then the loop ends. With no loop left, exits now.
  virtual void exit(int code) = 0;
  // Replaces the process with a fresh start of the same program and arguments.
  [[noreturn]] virtual void restart() = 0;
  // Geometry of a window as the window system reports it (x, y, width, height).
  virtual std::optional<std::array<int, 4>> window_geometry(std::string_view label) = 0;

  // Main thread only. The defaults report nothing, for applications without a window system.
  virtual std::optional<WindowState> window_state(std::string_view) { return std::nullopt; }
  virtual std::vector<std::string> window_labels() const { return {}; }
  virtual std::expected<void, std::string> toggle_maximize(std::string_view) {
    return std::unexpected(std::string("window not found"));
  }
  // Opens the web engine's inspector of the window's view, or closes it when open.
  virtual std::expected<void, std::string> toggle_devtools(std::string_view) {
    return std::unexpected(std::string("window not found"));
  }
  virtual std::vector<Monitor> monitors() { return {}; }
  virtual std::optional<Monitor> primary_monitor() { return std::nullopt; }
  virtual std::optional<Monitor> monitor_of_window(std::string_view) { return std::nullopt; }
  virtual std::optional<Monitor> monitor_at(int, int) { return std::nullopt; }
  virtual std::optional<std::array<int, 2>> cursor_position() { return std::nullopt; }
  // Shows a modal dialog over the window and answers once, on the main thread, when it closes.
  virtual void show_dialog(std::string_view, DialogRequest,
                           std::function<void(DialogAnswer)> done) {
    done(DialogAnswer{});
  }
  // The web engine's version, "major.minor.micro".
  virtual std::string engine_version() const { return {}; }
};

// Whether a URI is a document of the built-in asset origin (with a path, or with none at all).
bool on_built_in_origin(std::string_view uri);

// What becomes of a navigation of a window's top frame.
enum class TopFrameNavigation { Allow, Refuse, OpenInBrowser };
TopFrameNavigation judge_top_frame_navigation(std::string_view uri);

// Whether a navigation of any frame (a link, a script, a form, a download, a new window) may
// make its request: documents of the built-in origin, of the origins the page may show in frames
// (AppOptions::frame_origins), and those that need no request (about:blank, about:srcdoc, data:,
// blob: of an admitted origin). Every other navigation is refused before its request is made.
bool navigation_admitted(std::string_view uri, std::span<const std::string> frame_origins);

// The hosts the web engine may connect to at all, each as "host:port" (the port an address
// names, else its scheme's default): the network (http, https, ws, wss) sources of the
// content-security policy and the frame origins, without IPC_HOST. A source of the policy that
// names sub-domains ("https://*.cdn.example") stays a pattern ("*.cdn.example:443"). Every other
// connection of the engine, a resource hint's or a speculative load's included, is refused
// before it is made and without a name lookup.
std::vector<std::string> network_hosts(std::string_view policy,
                                       std::span<const std::string> frame_origins);

// What a refusal quotes of a name or value the page sent: at most a short excerpt of it, so that
// no answer grows with what it refuses.
std::string quoted_name(std::string_view text);

// The check every page command passes before the program sees it: the sender's page is on the
// built-in asset origin and the message carries this run's nonce (known only to the bridge's
// own script world in the top frame). Exposed for tests.
struct CommandMessage {
  std::string command;
  nlohmann::json args;
};
// A message longer than `max_message_bytes` (0: no bound) is refused unparsed.
std::expected<CommandMessage, std::string> check_command_message(std::string_view page_uri,
                                                                 std::string_view message_json,
                                                                 std::string_view nonce,
                                                                 std::size_t max_message_bytes = 0);

// The one path of a page command: the sender check, the access check, the program's handler,
// and "command <name> not found" when the handler does not know the name. Every refusal is
// answered on the reply. Exposed for tests.
void route_command_message(const AppOptions& options, std::string_view window_label,
                           std::string_view page_uri, std::string_view message_json,
                           std::string_view nonce, ReplyPtr reply);

// The user's download folder: the XDG user directory when one is configured, else ~/Downloads.
std::optional<std::filesystem::path> user_download_dir();

// The command bridge lives in a script world of its own, which no page script can enter: only
// that world has the message handler, the nonce and the way in for program events, and the
// layer injects its script only into top frames of the built-in origin. The page reaches it
// through window.__VELTRANE_BRIDGE__, a script of the page's world that talks to the bridge
// with DOM events carrying JSON text. So no frame but the top frame of the built-in origin can
// send a command, and no other document receives an event.
inline constexpr const char* BRIDGE_WORLD = "veltrane-bridge";
std::string bridge_world_script(std::string_view nonce);
std::string bridge_page_script();
// The script run in the bridge's world that hands one event to the page.
std::string event_script(std::string_view event, std::string_view payload_json);

// How the web view draws. On a machine without a GPU (no DRM device in /dev/dri) the layer
// draws on the CPU and keeps GL out of the program; a rendering choice the user made in the
// environment (WEBKIT_DISABLE_DMABUF_RENDERER, WEBKIT_WEB_RENDER_DEVICE_FILE, ...) wins.
// The program prepares it before its first thread (nothing writes the environment later), and
// Application::create before GTK starts takes that same choice; exposed for tests.
enum class RenderingChoice { AsConfigured, Software };
bool has_drm_device(const std::filesystem::path& dri_directory);
RenderingChoice choose_rendering(const std::filesystem::path& dri_directory);
// Sets the environment WebKit and GDK read for the choice (never a variable already set).
RenderingChoice prepare_rendering(const std::filesystem::path& dri_directory);
RenderingChoice prepare_rendering();  // for /dev/dri, once per process
// The explicit environment a restart starts the next instance with: the process environment
// without what prepare_rendering added, so that instance chooses again from what the user gave.
std::vector<std::string> restart_environment();

}  // namespace veltrane::webview
