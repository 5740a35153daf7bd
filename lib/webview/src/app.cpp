// The GTK 3 / WebKitGTK 4.1 side of the layer. Everything here runs on the main thread except
// the members that say otherwise, which marshal through the default main context.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "bridge_internal.h"
#include "codec/hex.h"
#include "codec/random.h"
#include "procenv/procenv.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

constexpr const char* MESSAGE_HANDLER = "veltrane";
// Levels of the layer's records, as the logging library numbers them.
constexpr int LOG_ERROR = 0;
constexpr int LOG_WARN = 1;
constexpr int LOG_DEBUG = 3;

std::string random_nonce() {
  std::uint8_t bytes[24] = {};
  if (!codec::fill_random(bytes)) std::abort();  // no nonce, no safe command bridge
  return codec::hex(std::span<const std::uint8_t>(bytes));
}

// The monitor a new window opens on: GTK centres a window on the monitor under the pointer.
GdkMonitor* monitor_for_new_window(GdkDisplay* display) {
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
    }
  }
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The asked-for first size, made to fit the work area of that monitor: a window larger than the
// screen is cut, and with it what the page shows at its edges.
std::pair<int, int> fitted_size(int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? monitor_for_new_window(display) : nullptr;
  if (!monitor) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0) width = std::min(width, area.width);
  if (area.height > 0) height = std::min(height, area.height);
  return {width, height};
}

// Queues a std::function to the main loop, always, from any thread. g_main_context_invoke would
// run it at once on a thread that can take the context, which before the loop starts (or after
// it ended) is any thread: exit requests and run events then ran off the main thread. What is
// queued before the loop starts runs when it does.
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// A loopback port of this process's own on which nothing listens: the kernel refuses every
// connection to it at once, and no other program can listen there while the socket is held (for
// the life of the process). Nothing when no such port can be had.
std::optional<std::uint16_t> refusing_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

// The documents the layer's start-up scripts may enter: the built-in origin's only.
std::string built_in_origin_pattern() { return asset_origin() + "/*"; }

// The text as a content rule's URL pattern matches it literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// A document load of a window's top frame for any address but the built-in origin's is blocked
// before its request is made: navigation decisions cannot tell the top frame from a child frame,
// content rules can. They add this to the navigation decision, which admits the frame origins
// in every frame; child frames load as that decision and the page's policy let them.
std::string top_frame_content_rules() {
  auto top_frame_documents = [](std::string url_filter) {
    return nlohmann::json{{"url-filter", std::move(url_filter)},
                          {"resource-type", {"document"}},
                          {"load-context", {"top-frame"}}};
  };
  // The origin followed by a path, a query or a fragment, or by nothing (the rules' patterns
  // have no alternation).
  std::string origin = "^" + literal_pattern(asset_origin());
  return nlohmann::json::array(
             {{{"trigger", top_frame_documents(".*")}, {"action", {{"type", "block"}}}},
              {{"trigger", top_frame_documents(origin + "[/?#]")},
               {"action", {{"type", "ignore-previous-rules"}}}},
              {{"trigger", top_frame_documents(origin + "$")},
               {"action", {{"type", "ignore-previous-rules"}}}}})
      .dump();
}

class GtkApplication;

// Answers one page command; the answer is always a JSON text {"ok":..,"value"/"error":..} that
// the bridge script turns into a resolved or rejected promise. What the command asked to hold
// for its answer goes once the web view has taken the answer, not when the answer is queued.
//
// The text travels as the reply's error message, which the engine copies straight into its
// message to the web process and frees once sent. A reply value would first become a string of
// this process's script engine, which stays until a collection that an idle engine never runs:
// every large answer stayed in memory twice over (seen with 200 MiB answers, 530 MiB kept per
// read). The bridge tells an answer text from the engine's own errors by its opening.
class GtkReply : public Reply {
 public:
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkReply() override {
    if (!answered_.exchange(true))
      deliver(reply_, context_,
              nlohmann::ordered_json{{"ok", false}, {"error", "command ended without an answer"}}
                  .dump(),
              take_holds());
    else
      release(reply_, context_);
  }
  void resolve(nlohmann::json value) override {
    answer(nlohmann::json{{"ok", true}, {"value", std::move(value)}});
  }
  // "ok" first, as in every answer text: the bridge knows an answer by its opening.
  void reject(nlohmann::json error) override {
    answer(nlohmann::ordered_json{{"ok", false}, {"error", nlohmann::ordered_json(error)}});
  }
  void resolve_ordered(nlohmann::ordered_json value) override {
    answer(nlohmann::ordered_json{{"ok", true}, {"value", std::move(value)}});
  }
  void resolve_answer_text(std::string answer_text) override {
    if (answered_.exchange(true)) return;
    deliver(reply_, context_, std::move(answer_text), take_holds());
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  using Holds = std::vector<std::shared_ptr<void>>;
  template <typename Json>
  void answer(const Json& body) {
    if (answered_.exchange(true)) return;
    deliver(reply_, context_, body.dump(-1, ' ', false, Json::error_handler_t::replace),
            take_holds());
    reply_ = nullptr;
    context_ = nullptr;
  }
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, std::string text,
                      Holds holds) {
    if (!reply) return;
    invoke_on_main([reply, context, text = std::move(text), holds = std::move(holds)]() mutable {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      std::string().swap(text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      holds.clear();
    });
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!reply) return;
    invoke_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct Window {
  std::string label;
  std::string start_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool load_held = false;   // the start page waits for the content rules
  bool page_shown = false;  // a document of the built-in origin has been committed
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
  GtkApplication(AppOptions options, RenderingChoice rendering, int argc, char** argv)
      : options_(std::move(options)), rendering_(rendering), nonce_(random_nonce()) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  }

  bool init() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(ASSET_SCHEME);
    webkit_web_context_register_uri_scheme(
        web, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkApplication*>(self)->serve_asset(request);
        },
        this, nullptr);
    // The page writes no file: every download the engine would make on its own (a link with a
    // download attribute, an attachment answered in any frame) is refused.
    g_signal_connect(web, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       instance()->refuse_download(download);
                     }),
                     nullptr);
    compile_content_rules();
    limit_network(web);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (options_.default_icon &&
        options_.default_icon->rgba.size() ==
            static_cast<size_t>(options_.default_icon->width * options_.default_icon->height * 4)) {
      const Icon& icon = *options_.default_icon;
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                   icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
    return true;
  }

  std::expected<void, std::string> create_window(const WindowOptions& o) override {
    if (windows_.contains(o.label))
      return std::unexpected("a window labelled " + o.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = o.label;
    w->start_url = o.url;
    w->content = webkit_user_content_manager_new();
    // The nonce and the page configuration reach no other origin's document. The bridge's world
    // and the page's may start in either order; the page's side holds early calls until the
    // bridge says it is ready.
    add_script(w->content, bridge_world_script(nonce_, options_.max_message_bytes), BRIDGE_WORLD);
    add_script(w->content, bridge_page_script());
    for (const auto& s : options_.plugin_scripts) add_script(w->content, s);
    for (const auto& s : o.init_scripts) add_script(w->content, s);
    // Only the bridge's world sees the handler: no page script and no other frame can post.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, MESSAGE_HANDLER, BRIDGE_WORLD);
    std::string signal = std::string("script-message-with-reply-received::") + MESSAGE_HANDLER;
    auto* label_copy = g_strdup(o.label.c_str());
    g_signal_connect_data(
        w->content, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer label) -> gboolean {
          return instance()->on_message(static_cast<const char*>(label), value, reply);
        }),
        label_copy, [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));

    w->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content,
                                     "web-context", webkit_web_context_get_default(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    if (rendering_ == RenderingChoice::Software)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
               o.background.a / 255.0};
    webkit_web_view_set_background_color(w->view, &bg);
    if (!o.cors_allowlist.empty()) {
      std::vector<const char*> patterns;
      for (const auto& p : o.cors_allowlist) patterns.push_back(p.c_str());
      patterns.push_back(nullptr);
      webkit_web_view_set_cors_allowlist(w->view, patterns.data());
    }
    if (o.console_to_stdout)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                       instance()->on_load_changed(view, event);
                     }),
                     nullptr);
    g_signal_connect(w->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer) -> gboolean {
                       return instance()->on_load_failed(view, uri, error);
                     }),
                     nullptr);
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       return instance()->decide_policy(view, decision, type);
                     }),
                     nullptr);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    auto [width, height] = fitted_size(o.width, o.height);
    gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
    if (o.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
    set_window_background(w->window, o.background);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect_data(
        w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer label) {
          instance()->on_window_destroyed(static_cast<const char*>(label));
        }),
        g_strdup(o.label.c_str()), [](gpointer data, GClosure*) { g_free(data); },
        GConnectFlags(0));
    // The focus clears the attention hint; it comes once, so no hint is set while it is there.
    g_signal_connect(w->window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                       gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
                       return FALSE;
                     }),
                     nullptr);
    // Realised (an X window exists, unmapped) so a hidden window's page loads and runs.
    gtk_widget_realize(w->window);
    if (rules_settled_) {
      if (top_frame_rules_) webkit_user_content_manager_add_filter(w->content, top_frame_rules_);
      if (!o.url.empty()) webkit_web_view_load_uri(w->view, o.url.c_str());
    } else {
      w->load_held = !o.url.empty();
    }
    if (o.visible) gtk_widget_show(w->window);
    windows_.emplace(o.label, std::move(w));
    return {};
  }

  bool has_window(std::string_view label) const override {
    return windows_.contains(std::string(label));
  }

  std::expected<void, std::string> show_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    gtk_widget_show(it->second->window);
    return {};
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    GtkWindow* window = GTK_WINDOW(it->second->window);
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(it->second->view));
    // Presenting a window that has the focus already brings no focus-in to clear a hint with.
    if (has_focus(window)) gtk_window_set_urgency_hint(window, FALSE);
    return {};
  }

  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    gtk_window_deiconify(GTK_WINDOW(it->second->window));
    return {};
  }

  std::expected<void, std::string> request_attention(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    // Informational: the hint alone, which the window system shows until the focus comes (the
    // focus handler set up with the window clears it). A window that has the focus already gets
    // none: its focus-in came before, and no later one would clear the hint.
    GtkWindow* window = GTK_WINDOW(it->second->window);
    gtk_window_set_urgency_hint(window, !has_focus(window));
    return {};
  }

  std::optional<std::array<int, 4>> window_geometry(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(it->second->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(it->second->window), &w, &h);
    return std::array<int, 4>{x, y, w, h};
  }

  std::optional<WindowState> window_state(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    GtkWindow* win = GTK_WINDOW(it->second->window);
    GtkWidget* widget = it->second->window;
    WindowState st;
    st.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
    gtk_window_get_position(win, &st.outer_x, &st.outer_y);
    gtk_window_get_size(win, &st.inner_width, &st.inner_height);
    st.outer_width = st.inner_width, st.outer_height = st.inner_height;
    st.inner_x = st.outer_x, st.inner_y = st.outer_y;
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      st.outer_x = frame.x, st.outer_y = frame.y;
      st.outer_width = frame.width, st.outer_height = frame.height;
      gdk_window_get_origin(gdk, &st.inner_x, &st.inner_y);
      GdkWindowState state = gdk_window_get_state(gdk);
      st.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
      st.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
      st.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
    }
    st.visible = gtk_widget_get_visible(widget);
    st.focused = gtk_window_is_active(win);
    st.maximized = gtk_window_is_maximized(win);
    st.resizable = gtk_window_get_resizable(win);
    st.decorated = gtk_window_get_decorated(win);
    st.closable = gtk_window_get_deletable(win);
    st.maximizable = st.resizable;
    st.enabled = gtk_widget_get_sensitive(widget);
    st.scale_factor = gtk_widget_get_scale_factor(widget);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    st.theme = dark ? "dark" : "light";
    return st;
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  std::expected<void, std::string> toggle_maximize(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    GtkWindow* win = GTK_WINDOW(it->second->window);
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return {};
  }

  std::expected<void, std::string> toggle_devtools(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    WebKitWebView* view = it->second->view;
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return {};
  }

  static Monitor describe(GdkMonitor* m) {
    Monitor out;
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    out.x = r.x, out.y = r.y, out.width = r.width, out.height = r.height;
    out.scale_factor = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    return out;
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
      out.push_back(describe(gdk_display_get_monitor(d, i)));
    return out;
  }

  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m ? std::optional(describe(m)) : std::nullopt;
  }

  std::optional<Monitor> monitor_of_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    GdkDisplay* d = gdk_display_get_default();
    if (it == windows_.end() || !d) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(it->second->window);
    GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(d, gdk) : nullptr;
    return m ? std::optional(describe(m)) : std::nullopt;
  }

  std::optional<Monitor> monitor_at(int x, int y) override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_monitor_at_point(d, x, y) : nullptr;
    return m ? std::optional(describe(m)) : std::nullopt;
  }

  std::optional<std::array<int, 2>> cursor_position() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::array<int, 2>{x, y};
  }

  void show_dialog(std::string_view label, DialogRequest request,
                   std::function<void(DialogAnswer)> done) override {
    auto it = windows_.find(std::string(label));
    GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
    using Kind = DialogRequest::Kind;
    auto* callback = new std::function<void(DialogAnswer)>(std::move(done));
    if (request.kind == Kind::Open || request.kind == Kind::Save) {
      bool save = request.kind == Kind::Save;
      GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                      parent, action, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(fc, !save && request.multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!request.default_path.empty()) {
        std::filesystem::path p(request.default_path);
        if (save && !std::filesystem::is_directory(p)) {
          if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        } else {
          gtk_file_chooser_set_current_folder(fc, p.c_str());
        }
      }
      for (const auto& [name, extensions] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& ext : extensions)
          gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
      }
      g_signal_connect(chooser, "response",
                       G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* cb = static_cast<std::function<void(DialogAnswer)>*>(data);
                         DialogAnswer answer;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                           for (GSList* f = files; f; f = f->next) {
                             answer.paths.emplace_back(static_cast<char*>(f->data));
                             g_free(f->data);
                           }
                           g_slist_free(files);
                           answer.agreed = !answer.paths.empty();
                         }
                         (*cb)(std::move(answer));
                         delete cb;
                         g_object_unref(dialog);
                       }),
                       callback);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return;
    }
    GtkMessageType type = request.level == "error"        ? GTK_MESSAGE_ERROR
                          : request.level == "warning"    ? GTK_MESSAGE_WARNING
                          : request.kind == Kind::Message ? GTK_MESSAGE_INFO
                                                          : GTK_MESSAGE_QUESTION;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    auto label_or = [](const std::string& given, const char* fallback) {
      return given.empty() ? fallback : given.c_str();
    };
    if (request.kind != Kind::Message)
      gtk_dialog_add_button(
          GTK_DIALOG(dialog),
          label_or(request.cancel_label, request.kind == Kind::Ask ? "_No" : "_Cancel"),
          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          label_or(request.ok_label, request.kind == Kind::Ask ? "_Yes" : "_OK"),
                          GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(DialogAnswer)>*>(data);
                       (*cb)(DialogAnswer{response == GTK_RESPONSE_OK, {}});
                       delete cb;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     callback);
    gtk_widget_show(dialog);
  }

  std::string engine_version() const override {
    return std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  int run() override {
    loop_running_ = true;
    if (!quit_requested_) gtk_main();
    loop_running_ = false;
    loop_done_ = true;
    return exit_code_;
  }

  void emit(std::string_view event, std::string payload_json) override {
    // Run in the bridge's world, which only the built-in origin's top frames have set up: a
    // document of any other origin has nothing there to receive the event.
    std::string script = event_script(event, payload_json);
    invoke_on_main([this, script = std::move(script)] {
      for (auto& [label, w] : windows_)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, BRIDGE_WORLD, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }

  void post(std::function<void()> fn) override { invoke_on_main(std::move(fn)); }

  void exit(int code) override {
    if (loop_done_) {
      // The program's exit work is registered with at_quick_exit; no destructor of a
      // process-wide object runs while other threads may still use it.
      std::fflush(nullptr);
      std::quick_exit(code);
    }
    invoke_on_main([this, code] { request_exit(code); });
  }

  [[noreturn]] void restart() override {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // Nothing of this instance (sockets, pipes, its own rendering choice) passes into the next.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // An explicit environment taken under the environment lock, as for every child process,
    // without this instance's rendering choice: the process environment is not written now.
    std::vector<std::string> env = restart_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", args.data(), envp.data());
    // exec failed: the instance still ends as asked, with the failure visible.
    std::perror("restart failed");
    std::_Exit(1);
  }

  static GtkApplication*& instance() {
    static GtkApplication* app = nullptr;
    return app;
  }

 private:
  void log(int level, const std::string& message) const {
    if (options_.log) options_.log(level, message);
  }

  Window* window_of(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }

  // Every connection of the web engine (loads, resource hints, speculative loads, sockets) goes
  // through one proxy setting: the hosts the page may reach go direct, every other goes to a
  // proxy that refuses it on this machine. Through a proxy the engine looks no name up itself,
  // so a page's chosen host name reaches no resolver either.
  void limit_network(WebKitWebContext* web) {
    std::vector<std::string> direct =
        network_hosts(options_.content_security_policy, options_.frame_origins);
    std::vector<const char*> ignore;
    for (const auto& host : direct) ignore.push_back(host.c_str());
    ignore.push_back(nullptr);
    std::optional<std::uint16_t> port = refusing_loopback_port();
    if (!port)
      invoke_on_main([this] {
        log(LOG_ERROR,
            "webview: no loopback port of its own to refuse connections with; using port 1");
      });
    std::string proxy = "http://127.0.0.1:" + std::to_string(port.value_or(1));
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy.c_str(), ignore.data());
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(web), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);
  }

  // The rules are compiled into a folder of the program's own; the windows' start pages wait
  // for them, so no top-frame request leaves before they apply.
  void compile_content_rules() {
    std::filesystem::path dir = options_.private_dir.empty()
                                    ? std::filesystem::path(g_get_user_cache_dir()) /
                                          (g_get_prgname() ? g_get_prgname() : "webview")
                                    : options_.private_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir / "content-rules", ec);
    for (const auto& d : {dir, dir / "content-rules"})
      if (!ec) std::filesystem::permissions(d, std::filesystem::perms::owner_all, ec);
    dir /= "content-rules";
    if (ec) {
      // Settled from the main loop like a compiled rule set, by when the program's log is set
      // up: a record written now, before the program has named its log folder, would be lost.
      std::string why = "no folder for them (" + dir.string() + "): " + ec.message();
      invoke_on_main([this, why] { on_content_rules(nullptr, why); });
      return;
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    std::string rules = top_frame_content_rules();
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(
        store, "top-frame", source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
              WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
          instance()->on_content_rules(filter, error ? error->message : "unknown error");
          if (error) g_error_free(error);
          g_object_unref(store);
        },
        nullptr);
    g_bytes_unref(source);
  }

  void on_content_rules(WebKitUserContentFilter* filter, const std::string& failure) {
    if (!filter)
      log(LOG_ERROR, "webview: the content rules could not be stored or compiled: " + failure +
                         "; navigations are still refused at their decision, and a top frame's "
                         "document of another origin on its response");
    top_frame_rules_ = filter;
    rules_settled_ = true;
    for (auto& [label, w] : windows_) {
      if (filter) webkit_user_content_manager_add_filter(w->content, filter);
      if (w->load_held) webkit_web_view_load_uri(w->view, w->start_url.c_str());
      w->load_held = false;
    }
  }

  void on_load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    const char* uri = webkit_web_view_get_uri(view);
    log(LOG_DEBUG, "webview: load event " + std::to_string(int(event)) + " for " +
                       loggable_uri(uri ? uri : ""));
    // Start-up (GTK, WebKit, the page's first load) frees much of what it allocated; give that
    // back to the system once the page is in, instead of keeping it for the life of the program.
    if (event == WEBKIT_LOAD_FINISHED) ::malloc_trim(0);
    Window* w = window_of(view);
    if (event != WEBKIT_LOAD_COMMITTED || !uri || !w) return;
    if (on_built_in_origin(uri)) {
      w->page_shown = true;
      return;
    }
    // A document that comes without a request (about:blank) meets neither the content rules nor
    // a response decision: bring the window's own page back instead of leaving the top frame
    // off the built-in origin.
    if (on_built_in_origin(w->start_url)) {
      log(LOG_WARN, "webview: the top frame left the built-in origin for " + loggable_uri(uri) +
                        "; loading the start page again");
      webkit_web_view_load_uri(view, w->start_url.c_str());
    }
  }

  // Every failed load of a top frame. Once the window has shown its page, that page stays
  // whatever the load ended in (no error page over it); a web address the load was for goes to
  // the browser under the hand-off's rules.
  gboolean on_load_failed(WebKitWebView* view, const gchar* uri, GError* error) {
    Window* w = window_of(view);
    bool cancelled =
        error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    log(LOG_DEBUG, "webview: the top frame's load of " + loggable_uri(uri ? uri : "") +
                       " failed: " + (error ? error->message : "unknown error"));
    if (uri && on_built_in_origin(uri)) {
      if (w && !w->page_shown) {
        // The start page itself did not load and the window stays hidden: say so where a
        // person can see it, and let the view show why.
        std::fprintf(stderr, "webview: loading %s failed: %s\n", loggable_uri(uri).c_str(),
                     error ? error->message : "unknown error");
        return FALSE;
      }
      return TRUE;
    }
    // A refused navigation was offered to the browser at its decision already.
    if (uri && !cancelled && w && navigation_admitted(uri, options_.frame_origins))
      hand_off(*w, uri, navigations_.started_by_user(uri));
    return TRUE;
  }

  // A navigation of any frame (a download among them: a link's download attribute turns the
  // navigation into one only once it is admitted here) makes its request only to an admitted
  // address, whatever state the content rules are in; the decision does not tell the top frame
  // from a child frame, so the rule holds for both. A refused one the user started may go to the
  // browser. An admitted one elsewhere (a frame origin) is remembered with whether the user
  // started it: in the top frame the content rules block it, and its failure decides the
  // hand-off. The response decision keeps the top frame on a page of the built-in origin.
  gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool by_user = webkit_navigation_action_is_user_gesture(action);
      if (!uri || !navigation_admitted(uri, options_.frame_origins)) {
        webkit_policy_decision_ignore(decision);
        if (Window* w = window_of(view)) hand_off(*w, uri ? uri : "", by_user);
        return TRUE;
      }
      if (!on_built_in_origin(uri)) navigations_.remember(uri, by_user);
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string address = uri ? uri : "";
      if (judge_top_frame_navigation(address) == TopFrameNavigation::Allow) {
        Window* w = window_of(view);
        if (!w || same_document(address, w->start_url)) return FALSE;
        // The bare origin, a path with no asset, an asset that is no page, another built-in
        // page (one made for a frame or a picture, with no page script): none is the window's
        // own page with its scripts at work, and the window would be left without a way home.
        webkit_policy_decision_ignore(decision);
        log(LOG_WARN, "webview: no page at " + loggable_uri(address) +
                          " for the top frame; loading the start page again");
        invoke_on_main([this, label = w->label] {
          if (auto it = windows_.find(label); it != windows_.end())
            webkit_web_view_load_uri(it->second->view, it->second->start_url.c_str());
        });
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);  // the load fails, and its failure decides
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The layer opens no second window for a page.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (Window* w = window_of(view))
        hand_off(*w, uri ? uri : "", webkit_navigation_action_is_user_gesture(action));
      return TRUE;
    }
    return FALSE;
  }

  // Whether an address is the window's start page, whatever query or fragment it carries.
  static bool same_document(std::string_view address, std::string_view start) {
    auto document = [](std::string_view uri) { return uri.substr(0, uri.find_first_of("?#")); };
    return document(address) == document(start);
  }

  // An address the top frame may not show goes to the system browser only when the user
  // started the navigation and the program admits the address; anything else stays here.
  void hand_off(const Window& window, const std::string& uri, bool by_user) {
    std::string where = loggable_uri(uri);
    const char* refusal = nullptr;
    if (judge_top_frame_navigation(uri) != TopFrameNavigation::OpenInBrowser)
      refusal = "not a web address";
    else if (!by_user)
      refusal = "not started by the user";
    else if (!options_.open_external || !options_.open_external(window.label, uri))
      refusal = "outside what the opener admits";
    if (refusal)
      log(LOG_WARN, "webview: refused a navigation to " + where + ": " + refusal);
    else
      log(LOG_DEBUG, "webview: handed " + where + " to the browser");
  }

  // A download that came with its response (an attachment) is refused at once; one that did not
  // yet (a link's download attribute) when its name is known, before any byte is written: it
  // never gets a destination.
  void refuse_download(WebKitDownload* download) {
    if (WebKitURIResponse* response = webkit_download_get_response(download)) {
      const char* name = webkit_uri_response_get_suggested_filename(response);
      cancel_download(download, name ? name : "");
      return;
    }
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* name, gpointer) -> gboolean {
                       instance()->cancel_download(d, name ? name : "");
                       return TRUE;
                     }),
                     nullptr);
  }

  void cancel_download(WebKitDownload* download, std::string_view name) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    log(LOG_WARN, "webview: refused a download of " + loggable_uri(uri ? uri : "") + " as " +
                      nlohmann::json(std::string(name))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    webkit_download_cancel(download);
  }

  static void add_script(WebKitUserContentManager* content, const std::string& source,
                         const char* world = nullptr) {
    static const std::string pattern = built_in_origin_pattern();
    const char* allowed[] = {pattern.c_str(), nullptr};
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, allowed,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), frames, when, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // Whether the toplevel holds the keyboard focus as GTK last learnt it from the window system.
  static bool has_focus(GtkWindow* window) {
    return gtk_window_has_toplevel_focus(window) || gtk_window_is_active(window);
  }

  static void set_window_background(GtkWidget* window, Rgba c) {
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }",
                  unsigned(c.r), unsigned(c.g), unsigned(c.b), c.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string expected = asset_origin() + "/";
    std::optional<Asset> asset;
    if (uri && std::string_view(uri).starts_with(expected) && options_.assets) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      asset = options_.assets(path && *path ? path : "/");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!options_.content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  options_.content_security_policy.c_str());
    std::string body = asset ? std::move(asset->body) : std::string("Not Found");
    auto* heap = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response,
                                                asset ? asset->mime_type.c_str() : "text/plain");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  gboolean on_message(const char* label, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The message's own context builds the answer; a context of our own would start a second
    // JavaScript engine in this process, which stalls the web view.
    auto answer = std::make_shared<GtkReply>(reply, jsc_value_get_context(value));
    auto it = windows_.find(label);
    const char* uri = it == windows_.end() ? nullptr : webkit_web_view_get_uri(it->second->view);
    // The text is read in place and freed once routed: a long message is not held twice.
    char* json = jsc_value_to_json(value, 0);
    route_command_message(options_, label, uri ? uri : "", json ? json : "", nonce_,
                          std::move(answer));
    g_free(json);
    return TRUE;
  }

  void on_window_destroyed(const std::string& label) {
    windows_.erase(label);
    if (windows_.empty()) request_exit(std::nullopt);
  }

  void request_exit(std::optional<int> code) {
    if (quit_requested_) return;
    bool prevented = false;
    if (options_.on_run_event)
      options_.on_run_event(RunEvent{RunEventKind::ExitRequested, code, [&] { prevented = true; }});
    if (prevented) return;
    if (options_.on_run_event) options_.on_run_event(RunEvent{RunEventKind::Exit, code, {}});
    exit_code_ = code.value_or(0);
    quit_requested_ = true;
    if (loop_running_) gtk_main_quit();
  }

  AppOptions options_;
  RenderingChoice rendering_;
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

}  // namespace

std::optional<std::filesystem::path> user_download_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
    return std::filesystem::path(dir);
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

std::expected<std::shared_ptr<Application>, std::string> Application::create(AppOptions options,
                                                                             int argc,
                                                                             char** argv) {
  if (GtkApplication::instance()) return std::unexpected(std::string("the application exists"));
  // Read by GDK when it opens the display and by WebKit when it starts: before either.
  RenderingChoice rendering = prepare_rendering();
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string(NO_DISPLAY));
  auto app = std::make_shared<GtkApplication>(std::move(options), rendering, argc, argv);
  GtkApplication::instance() = app.get();
  app->init();
  return app;
}

}  // namespace veltrane::webview
