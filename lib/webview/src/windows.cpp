// Windows: creation (a window with its view, realised so a hidden window's page runs), focus and
// attention, what the window system reports of a window and of its monitors, and the close that
// ends the run once no window is left.
#include <algorithm>
#include <cstdio>

#include "app_internal.h"

namespace veltrane::webview {
namespace {

// The monitor a new window opens on: GTK centres a window on the monitor under the pointer.
GdkMonitor* monitor_for_new_window(GdkDisplay* display) {
  // A seat or pointer device can be missing, and each missing step falls through to the fallbacks
  // below instead of failing.
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
    }
  }
  // Some displays name no primary monitor, so the first one stands in. The result is null when the
  // display lists no monitors, and fitted_size then leaves the asked-for size as it is.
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
  // Each axis is cut by itself, so the proportions may change: 1400x900 asked for on a 1280x1000
  // work area gives 1280x900. An area reported as zero is skipped, as it would shrink the window
  // to nothing.
  if (area.width > 0) width = std::min(width, area.width);
  if (area.height > 0) height = std::min(height, area.height);
  return {width, height};
}

}  // namespace

// Builds the window in full before it enters windows_, so lookups by label or by view do not find
// it until the emplace near the end. The steps that need the new window before then are handed it
// directly. A label already in use is refused before anything is made.
std::expected<void, std::string> GtkApplication::create_window(const WindowOptions& o) {
  if (windows_.contains(o.label))
    return std::unexpected("a window labelled " + o.label + " exists");
  // Held by pointer so the Window keeps its address when it moves into the map; references passed
  // out below stay valid after that.
  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->start_url = o.url;
  w->content = new_user_content(o);
  connect_messages(w->content, o.label);

  // Both properties can be set only while the view is constructed, hence g_object_new with the
  // content manager and the context, and the content manager made beforehand.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content,
                                         "web-context", web_context_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  limit_view_network(settings);
  if (rendering_ == RenderingChoice::Software)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // GdkRGBA wants channels from 0 to 1. Dividing by 255.0 keeps the fraction (51 becomes 0.2),
  // where whole-number division would turn anything below 255 into 0.
  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
             o.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  if (!o.cors_allowlist.empty()) {
    // WebKit reads the list up to a null pointer, so the terminator is required. The pointers
    // borrow the strings held in the options and must not be used after those are gone.
    std::vector<const char*> patterns;
    for (const auto& p : o.cors_allowlist) patterns.push_back(p.c_str());
    patterns.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(w->view, patterns.data());
  }
  if (o.console_to_stdout)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  connect_navigation(w->view);
  connect_page_dialogs(*w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
  // GTK uses the default size when the window is first shown or realised, so it has to be set
  // before the realize below.
  auto [width, height] = fitted_size(o.width, o.height);
  gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
  if (o.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  if (o.maximized) gtk_window_maximize(GTK_WINDOW(w->window));
  set_window_background(w->window, o.background);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Showing a toplevel does not show its children, so the view is shown here; a later show_window
  // then needs to show just the toplevel.
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect_data(
      w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer label) {
        // The handler outlives the options, so it carries its own copy of the label, which the
        // closure's notify frees when the handler goes. The label is all it needs to find the map
        // entry to erase.
        instance()->on_window_destroyed(static_cast<const char*>(label));
      }),
      g_strdup(o.label.c_str()), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
  // The focus clears the attention hint; it comes once, so no hint is set while it is there.
  g_signal_connect(w->window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
                     // FALSE lets GTK's own focus-in handling run afterwards; stopping it here
                     // would leave GTK's record of the focus, which has_focus reads, out of date.
                     return FALSE;
                   }),
                   nullptr);
  // Realised (an X window exists, unmapped) so a hidden window's page loads and runs.
  gtk_widget_realize(w->window);
  start_page(*w);
  if (o.visible) gtk_widget_show(w->window);
  windows_.emplace(o.label, std::move(w));
  return {};
}

bool GtkApplication::has_window(std::string_view label) const {
  return windows_.contains(std::string(label));
}

std::expected<void, std::string> GtkApplication::show_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  gtk_widget_show(it->second->window);
  return {};
}

std::expected<void, std::string> GtkApplication::focus_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  GtkWindow* window = GTK_WINDOW(it->second->window);
  // Presenting also shows a hidden window and restores a minimised one, so neither show_window nor
  // unminimize_window has to come first.
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  // The window's focus and the focus inside it are separate: without this, keys could go to no
  // widget although the window is active.
  gtk_widget_grab_focus(GTK_WIDGET(it->second->view));
  // Presenting a window that has the focus already brings no focus-in to clear a hint with.
  if (has_focus(window)) gtk_window_set_urgency_hint(window, FALSE);
  return {};
}

std::expected<void, std::string> GtkApplication::unminimize_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  gtk_window_deiconify(GTK_WINDOW(it->second->window));
  return {};
}

std::expected<void, std::string> GtkApplication::request_attention(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  // Informational: the hint alone, which the window system shows until the focus comes (the
  // focus handler set up with the window clears it). A window that has the focus already gets
  // none: its focus-in came before, and no later one would clear the hint.
  GtkWindow* window = GTK_WINDOW(it->second->window);
  gtk_window_set_urgency_hint(window, !has_focus(window));
  return {};
}

// The position is that of the window's outer frame, while the size leaves out the window manager's
// decorations. window_state gives the two rectangles apart.
std::optional<std::array<int, 4>> GtkApplication::window_geometry(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::nullopt;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(it->second->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(it->second->window), &w, &h);
  return std::array<int, 4>{x, y, w, h};
}

std::optional<WindowState> GtkApplication::window_state(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(it->second->window);
  GtkWidget* widget = it->second->window;
  // Filled in two passes: GTK's values come first and serve for inner and outer alike, then the
  // GDK window, if there is one, replaces them with measured ones. For a 1200x800 page area in a
  // 1204x830 frame at (100,50) with its content at (102,78), outer becomes 100,50,1204,830 and
  // inner 102,78,1200,800.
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
    // These three come from bits of GDK's state mask, so without a GDK window they keep the
    // defaults of WindowState.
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
  // GTK has no separate setting to ask for here, so this follows whether the window can be
  // resized.
  st.maximizable = st.resizable;
  st.enabled = gtk_widget_get_sensitive(widget);
  st.scale_factor = gtk_widget_get_scale_factor(widget);
  // Must be a gboolean, which is an int: g_object_get writes a whole int through the pointer, more
  // than a bool has room for. The setting belongs to the application, so windows all report the
  // same theme.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  st.theme = dark ? "dark" : "light";
  return st;
}

std::vector<std::string> GtkApplication::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> GtkApplication::toggle_maximize(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  GtkWindow* win = GTK_WINDOW(it->second->window);
  // Maximising is a request to the window system, and GTK's answer here changes once that reports
  // back. Two calls in quick succession may therefore both see the old state and ask for the same
  // thing.
  if (gtk_window_is_maximized(win))
    gtk_window_unmaximize(win);
  else
    gtk_window_maximize(win);
  return {};
}

std::expected<void, std::string> GtkApplication::toggle_devtools(std::string_view label) {
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  WebKitWebView* view = it->second->view;
  // The inspector is available only with developer extras on, so they are enabled before it is
  // shown. They stay on after it is closed.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view of its own only while it is open, which makes this the test for
  // open or closed.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  return {};
}

// The monitor must not be null; callers check first. Geometry is in application pixels, so a
// 1920x1080 result with scale factor 2 means 3840x2160 device pixels. The model string belongs to
// the monitor and may be null, hence the copy and the empty fallback.
Monitor GtkApplication::describe(GdkMonitor* m) {
  Monitor out;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  out.x = r.x, out.y = r.y, out.width = r.width, out.height = r.height;
  out.scale_factor = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  return out;
}

std::vector<Monitor> GtkApplication::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  // Without a display the count is 0, so the loop never touches the null pointer and the list
  // comes back empty.
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
    out.push_back(describe(gdk_display_get_monitor(d, i)));
  return out;
}

std::optional<Monitor> GtkApplication::primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  // The same fallback as for placing a new window: the first monitor when none is marked primary.
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  return m ? std::optional(describe(m)) : std::nullopt;
}

std::optional<Monitor> GtkApplication::monitor_of_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  GdkDisplay* d = gdk_display_get_default();
  if (it == windows_.end() || !d) return std::nullopt;
  // A window that spans monitors is given the one holding its largest part. An unknown label, or a
  // window not realised, gives nothing.
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(d, gdk) : nullptr;
  return m ? std::optional(describe(m)) : std::nullopt;
}

std::optional<Monitor> GtkApplication::monitor_at(int x, int y) {
  GdkDisplay* d = gdk_display_get_default();
  // For a point outside the monitors GDK picks one close by, so a result does not prove that the
  // point lies on that monitor.
  GdkMonitor* m = d ? gdk_display_get_monitor_at_point(d, x, y) : nullptr;
  return m ? std::optional(describe(m)) : std::nullopt;
}

// The coordinates are on the same desktop-wide plane as the monitor geometry, so they can be
// passed on to monitor_at.
std::optional<std::array<int, 2>> GtkApplication::cursor_position() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::array<int, 2>{x, y};
}

// Whether the toplevel holds the keyboard focus as GTK last learnt it from the window system.
bool GtkApplication::has_focus(GtkWindow* window) {
  // Either sign is enough. Taking a focused window for an unfocused one would set a hint that no
  // coming focus-in clears.
  return gtk_window_has_toplevel_focus(window) || gtk_window_is_active(window);
}

void GtkApplication::set_window_background(GtkWidget* window, Rgba c) {
  char css[128];
  // With all channels at 255 the rule is 53 characters long, well within the buffer.
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", unsigned(c.r),
                unsigned(c.g), unsigned(c.b), c.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // A provider added to one widget's style context applies to that widget alone, so other windows
  // keep their own colour. The context takes its own reference, which is why ours is dropped
  // straight after.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Maps a view from a WebKit callback back to its window by comparing pointers. Null is a normal
// answer: a view is not found before create_window has registered it, nor after its window is
// destroyed.
Window* GtkApplication::window_of(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

// GTK drops the window system's close of a window while a modal dialog holds the grab (a print
// dialog, a message of the engine's); the close still asks for the exit, as it does without one.
void GtkApplication::watch_closes() {
  // GDK has a single event handler, and GTK installs its own when it is initialised. This one
  // replaces it, so it must be set after that and must pass on what it does not consume, or
  // widgets would get no events.
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) {
        if (event->type == GDK_DELETE)
          if (GtkApplication* app = instance())
            for (const auto& [label, w] : app->windows_) {
              // Close events for toplevels outside windows_, such as dialogs, match nothing here
              // and go on to GTK.
              if (gtk_widget_get_window(w->window) != event->any.window) continue;
              GtkWidget* grab =
                  gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(w->window)));
              // A grab held inside the same window, such as by one of its own widgets, does not
              // count as a dialog, and the close takes GTK's usual path. Only a grab in another
              // toplevel asks for the exit here, and the event is then consumed with the window
              // left standing.
              if (grab && gtk_widget_get_toplevel(grab) != w->window) {
                app->request_exit(std::nullopt);
                return;
              }
            }
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

void GtkApplication::on_window_destroyed(const std::string& label) {
  // The label comes from the signal handler's own copy, not from the map entry, so it stays
  // readable while the entry is erased. Erasing comes before the check: with two windows, the
  // first close leaves one entry and no exit is asked for, and the second empties the map.
  windows_.erase(label);
  if (windows_.empty()) request_exit(std::nullopt);
}

}  // namespace veltrane::webview
