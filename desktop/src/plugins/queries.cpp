// The page's queries of the application, paths, windows and their views, and its events. Window
// commands answer on the main thread, where the window system may be asked.
#include <atomic>

#include "../app_state.h"
#include "base/try.h"
#include "desktop/build_stamp.h"
#include "desktop/config.h"
#include "desktop_core/app_handle.h"
#include "plugins.h"
#include "procenv/procenv.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- app ----

void register_app(CommandTable& t) {
  using enum CommandMode;
  // Not installed from a package format the program can tell apart.
  t.add({"plugin:app|bundle_type", Sync, {}, [](CommandCall& c) { c.reply->resolve(nullptr); }});
  // The empty braces leave the decode step out, because this command reads no arguments. The
  // constant is copied into a string for the reply.
  t.add({"plugin:app|identifier", Sync, {}, [](CommandCall& c) {
           c.reply->resolve(std::string(APP_IDENTIFIER));
         }});
  t.add({"plugin:app|name", Sync, {}, [](CommandCall& c) {
           c.reply->resolve(std::string(PRODUCT_NAME));
         }});
  // The version comes from the build stamp, not from the configuration that supplies the name and
  // the identifier.
  t.add({"plugin:app|version", Sync, {}, [](CommandCall& c) {
           c.reply->resolve(std::string(BUILD_STAMP().app_version));
         }});
  // With no web application attached the page gets an empty string, not a rejection, so an empty
  // version means the engine could not be asked.
  t.add({"plugin:app|framework_version", Sync, {}, [](CommandCall& c) {
           webview::Application* web = c.state.app->web();
           c.reply->resolve(web ? web->engine_version() : std::string());
         }});
}

// ---- path ----

std::expected<void, std::string> decode_path(const json& a, std::string_view command) {
  // Only the check matters here: the text is dropped, and the handler reads "path" again with
  // at(), doing no type check of its own. A command that takes a "path" this way therefore has to
  // be registered with this decoder.
  TRY(text_arg(a, command, "path"));
  return {};
}

// Accepts an array whose elements are all strings. An empty array passes too, so the handlers have
// to give a sensible answer for no parts: join then gives "." and resolve gives the current
// directory.
std::expected<void, std::string> decode_paths(const json& a, std::string_view command) {
  auto it = a.find("paths");
  bool ok = it != a.end() && it->is_array();
  for (const auto& p : ok ? *it : json::array()) ok = ok && p.is_string();
  if (!ok) return std::unexpected(bad_arg(command, "paths", "expected a list of strings"));
  return {};
}

// Finds a user directory the XDG way: the variable first, then a fixed folder below HOME. With
// XDG_CACHE_HOME=/var/c the result is /var/c; with it unset and HOME=/home/u it is /home/u/.cache.
// Returns an empty string when neither gives a place, which base_directory turns into an error.
std::string env_dir(std::string_view var, const char* below_home) {
  // A relative value is ignored as if the variable were unset, since its meaning would change with
  // the working directory.
  if (auto v = procenv::get(var); v && v->starts_with('/')) return *v;
  auto home = procenv::get_or_empty("HOME");
  return home.empty() ? std::string() : (fs::path(home) / below_home).string();
}

// Maps a directory name from the page to a path. There are two kinds of failure: a name not in the
// list is rejected at once, while a known name whose place cannot be found drops out of its branch
// to the last return. A new name needs its own branch before the final else.
std::expected<fs::path, std::string> base_directory(CommandCall& c, std::string_view name) {
  auto from = [](const std::expected<fs::path, std::string>& d) { return d; };
  // These three names share one directory, so files the page addresses through different ones of
  // them can collide.
  if (name == "AppData" || name == "AppLocalData" || name == "AppConfig")
    return from(c.state.app->app_data_dir());
  if (name == "AppCache") return from(c.state.app->app_cache_dir());
  if (name == "AppLog") return from(c.state.app->app_log_dir());
  if (name == "Download") {
    if (auto d = webview::user_download_dir()) return *d;
  } else if (name == "Home") {
    if (auto h = procenv::get_or_empty("HOME"); !h.empty()) return fs::path(h);
  } else if (name == "Temp") {
    return fs::temp_directory_path();
  } else if (name == "Data" || name == "LocalData" || name == "Cache" || name == "Config") {
    // Data and LocalData both end in the last arm, so they give the same directory.
    std::string d = name == "Cache"    ? env_dir("XDG_CACHE_HOME", ".cache")
                    : name == "Config" ? env_dir("XDG_CONFIG_HOME", ".config")
                                       : env_dir("XDG_DATA_HOME", ".local/share");
    if (!d.empty()) return fs::path(d);
  } else if (name == "Resource") {
    return from(c.state.app->resource_dir());
  } else {
    return std::unexpected("unknown base directory " + std::string(name));
  }
  // Reached by known names only: Download without a download folder, Home without HOME, or an XDG
  // name for which env_dir found nothing.
  return std::unexpected("unknown path of base directory " + std::string(name));
}

// The path commands work on the text of the paths. Normalising is lexical: "a/../b" becomes "b"
// without looking at the disk, so symbolic links are not followed and the path need not exist.
void register_path(CommandTable& t) {
  using enum CommandMode;
  t.add({"plugin:path|resolve_directory", Sync,
         [](const json& a, std::string_view c) -> std::expected<void, std::string> {
           TRY(text_arg(a, c, "directory"));
           // "path" is optional: missing and null both pass, and only a present value of another
           // type is refused. The handler then treats missing, null and empty alike.
           if (auto p = a.find("path"); p != a.end() && !p->is_null() && !p->is_string())
             return std::unexpected(bad_arg(c, "path", "invalid type: expected a string"));
           return {};
         },
         [](CommandCall& c) {
           auto base = base_directory(c, c.args.at("directory").get<std::string>());
           if (!base) return c.reply->reject(base.error());
           fs::path out = *base;
           // An empty path is skipped because appending it would add a trailing slash to the base.
           // With base /home/u and path "a/../b.txt" the reply is /home/u/b.txt. An absolute path
           // replaces the base, as the /= operator does.
           if (auto p = optional_text(c.args, "path"); p && !p->empty()) out /= *p;
           c.reply->resolve(out.lexically_normal().string());
         }});
  t.add({"plugin:path|resolve", Sync, decode_paths, [](CommandCall& c) {
           std::error_code ec;
           // The error-code form does not throw. If the current directory cannot be read, out
           // starts empty and the result stays relative unless one of the parts is absolute.
           fs::path out = fs::current_path(ec);
           // An absolute part discards what was gathered before it: from /work, the parts "x",
           // "/srv" and "../y" give /y.
           for (const auto& p : c.args.at("paths")) out /= p.get<std::string>();
           c.reply->resolve(out.lexically_normal().string());
         }});
  t.add({"plugin:path|normalize", Sync, decode_path, [](CommandCall& c) {
           std::string p = c.args.at("path").get<std::string>();
           // Normalising an empty path leaves it empty, so "." is given explicitly. A path that
           // cancels itself out, such as "a/..", becomes "." by itself.
           c.reply->resolve(p.empty() ? std::string(".") : fs::path(p).lexically_normal().string());
         }});
  // Like resolve, but it starts from nothing, so relative parts give a relative result: "a", "b"
  // and "../c" become a/c.
  t.add({"plugin:path|join", Sync, decode_paths, [](CommandCall& c) {
           fs::path out;
           for (const auto& p : c.args.at("paths")) out /= p.get<std::string>();
           c.reply->resolve(out.empty() ? std::string(".") : out.lexically_normal().string());
         }});
  t.add({"plugin:path|dirname", Sync, decode_path, [](CommandCall& c) {
           fs::path p = fs::path(c.args.at("path").get<std::string>()).lexically_normal();
           // "/a/b" gives "/a". The root has no file name and a bare "b" has no parent, so both
           // are rejected.
           if (p.has_filename() && p.has_parent_path() && p.parent_path() != p)
             return c.reply->resolve(p.parent_path().string());
           c.reply->reject(std::string("Couldn't get the parent directory"));
         }});
  t.add({"plugin:path|extname", Sync, decode_path, [](CommandCall& c) {
           fs::path ext = fs::path(c.args.at("path").get<std::string>()).extension();
           if (ext.empty())
             return c.reply->reject(std::string("Couldn't get the extension of the file"));
           // The extension is held with its dot, which substr(1) removes: "a.tar.gz" gives "gz". A
           // name such as ".profile" counts as having no extension and was rejected above.
           c.reply->resolve(ext.string().substr(1));
         }});
  t.add({"plugin:path|basename", Sync, decode_path, [](CommandCall& c) {
           fs::path p = fs::path(c.args.at("path").get<std::string>()).lexically_normal();
           // A path ending in a slash has an empty file name, so the name is taken from its parent
           // path: "/a/b/" gives "b". The root gives an empty name and is rejected below.
           std::string name =
               p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
           if (name.empty() || name == "..")
             return c.reply->reject(std::string("Couldn't get the basename"));
           // The suffix is compared as plain text, dot included: "report.txt" with ".txt" gives
           // "report", with "txt" it gives "report.". A name equal to the suffix is kept whole, so
           // the result is never cut to nothing.
           if (auto ext = optional_text(c.args, "ext");
               ext && name.ends_with(*ext) && name.size() > ext->size())
             name.resize(name.size() - ext->size());
           c.reply->resolve(name);
         }});
  t.add({"plugin:path|is_absolute", Sync, decode_path, [](CommandCall& c) {
           c.reply->resolve(fs::path(c.args.at("path").get<std::string>()).is_absolute());
         }});
}

// ---- window ----

std::string label_of(const json& a) { return optional_text(a, "label").value_or("main"); }

json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int w, int h) { return {{"width", w}, {"height", h}}; }
// No monitor becomes JSON null, so the monitor queries resolve with null where nothing was found
// instead of rejecting.
json monitor_json(const std::optional<webview::Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"position", position(m->x, m->y)},
          {"size", size(m->width, m->height)},
          {"scaleFactor", m->scale_factor}};
}

using StateField = json (*)(const webview::WindowState&);

// The plain state queries come from one table of name and field reader; commands that need more
// than a WindowState are added one by one after it.
void register_window(CommandTable& t) {
  using enum CommandMode;
  static const std::initializer_list<std::pair<std::string_view, StateField>> FIELDS = {
      {"title", [](const webview::WindowState& s) { return json(s.title); }},
      {"inner_position",
       [](const webview::WindowState& s) { return position(s.inner_x, s.inner_y); }},
      {"outer_position",
       [](const webview::WindowState& s) { return position(s.outer_x, s.outer_y); }},
      {"inner_size",
       [](const webview::WindowState& s) { return size(s.inner_width, s.inner_height); }},
      {"outer_size",
       [](const webview::WindowState& s) { return size(s.outer_width, s.outer_height); }},
      {"is_visible", [](const webview::WindowState& s) { return json(s.visible); }},
      {"is_focused", [](const webview::WindowState& s) { return json(s.focused); }},
      {"is_maximized", [](const webview::WindowState& s) { return json(s.maximized); }},
      {"is_minimized", [](const webview::WindowState& s) { return json(s.minimized); }},
      {"is_fullscreen", [](const webview::WindowState& s) { return json(s.fullscreen); }},
      {"is_resizable", [](const webview::WindowState& s) { return json(s.resizable); }},
      {"is_decorated", [](const webview::WindowState& s) { return json(s.decorated); }},
      {"is_closable", [](const webview::WindowState& s) { return json(s.closable); }},
      {"is_maximizable", [](const webview::WindowState& s) { return json(s.maximizable); }},
      {"is_minimizable", [](const webview::WindowState& s) { return json(s.minimizable); }},
      {"is_always_on_top", [](const webview::WindowState& s) { return json(s.always_on_top); }},
      {"is_enabled", [](const webview::WindowState& s) { return json(s.enabled); }},
      {"scale_factor", [](const webview::WindowState& s) { return json(s.scale_factor); }},
      {"theme", [](const webview::WindowState& s) { return json(s.theme); }},
  };
  // The row "title" becomes "plugin:window|title". The handler copies the function pointer and
  // asks for a fresh state on each call. A missing application and an unknown label give the same
  // rejection.
  for (const auto& [name, field] : FIELDS)
    t.add({"plugin:window|" + std::string(name), Sync, {}, [field](CommandCall& c) {
             webview::Application* web = c.state.app->web();
             auto state = web ? web->window_state(label_of(c.args)) : std::nullopt;
             if (!state) return c.reply->reject(std::string("window not found"));
             c.reply->resolve(field(*state));
           }});
  // Wraps a handler so that it runs only with a web application present and gets it by reference;
  // otherwise the call is rejected here, and the wrapped function needs no null check.
  auto with_web = [](auto fn) {
    return [fn](CommandCall& c) {
      webview::Application* web = c.state.app->web();
      if (!web) return c.reply->reject(std::string("window not found"));
      fn(c, *web);
    };
  };
  t.add({"plugin:window|get_all_windows",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           c.reply->resolve(w.window_labels());
         })});
  t.add({"plugin:window|internal_toggle_maximize",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           auto done = w.toggle_maximize(label_of(c.args));
           if (done)
             c.reply->resolve(nullptr);
           else
             c.reply->reject(done.error());
         })});
  t.add({"plugin:window|available_monitors",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           json out = json::array();
           for (const auto& m : w.monitors()) out.push_back(monitor_json(m));
           c.reply->resolve(std::move(out));
         })});
  t.add({"plugin:window|primary_monitor",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           c.reply->resolve(monitor_json(w.primary_monitor()));
         })});
  t.add({"plugin:window|current_monitor",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           c.reply->resolve(monitor_json(w.monitor_of_window(label_of(c.args))));
         })});
  // Both coordinates must be present and numeric. Fractions are accepted and cut toward zero by
  // get<int>, so x = 10.9 is looked up as 10.
  t.add({"plugin:window|monitor_from_point", Sync,
         [](const json& a, std::string_view c) -> std::expected<void, std::string> {
           for (auto key : {"x", "y"})
             if (auto it = a.find(key); it == a.end() || !it->is_number())
               return std::unexpected(bad_arg(c, key, "expected a number"));
           return {};
         },
         with_web([](CommandCall& c, webview::Application& w) {
           c.reply->resolve(
               monitor_json(w.monitor_at(c.args.at("x").get<int>(), c.args.at("y").get<int>())));
         })});
  t.add({"plugin:window|cursor_position",
         Sync,
         {},
         with_web([](CommandCall& c, webview::Application& w) {
           auto at = w.cursor_position();
           if (!at) return c.reply->reject(std::string("no pointer device"));
           c.reply->resolve(position((*at)[0], (*at)[1]));
         })});
}

// ---- webview: each window holds one view, labelled like its window ----

void register_webview(CommandTable& t) {
  using enum CommandMode;
  // The view's counterpart of the window state loop: same lookup by label, but the rejection names
  // the webview. The position query uses it too, though its answer is fixed, so that an unknown
  // label is still rejected.
  auto view_state = [](json (*field)(const webview::WindowState&)) {
    return [field](CommandCall& c) {
      webview::Application* web = c.state.app->web();
      auto state = web ? web->window_state(label_of(c.args)) : std::nullopt;
      if (!state) return c.reply->reject(std::string("webview not found"));
      c.reply->resolve(field(*state));
    };
  };
  // Without a web application this resolves with an empty list, unlike get_all_windows, which
  // rejects.
  t.add({"plugin:webview|get_all_webviews", Sync, {}, [](CommandCall& c) {
           webview::Application* web = c.state.app->web();
           json out = json::array();
           for (const auto& label : web ? web->window_labels() : std::vector<std::string>{})
             out.push_back({{"label", label}, {"windowLabel", label}});
           c.reply->resolve(std::move(out));
         }});
  // The view fills its window, at the origin of the window's inner area.
  t.add({"plugin:webview|webview_position", Sync, {}, view_state([](const webview::WindowState&) {
           return position(0, 0);
         })});
  t.add({"plugin:webview|webview_size", Sync, {}, view_state([](const webview::WindowState& s) {
           return size(s.inner_width, s.inner_height);
         })});
  // The missing application is turned into the same kind of result as a failed toggle, so one
  // check below covers both.
  t.add({"plugin:webview|internal_toggle_devtools", Sync, {}, [](CommandCall& c) {
           webview::Application* web = c.state.app->web();
           auto done = web ? web->toggle_devtools(label_of(c.args))
                           : std::unexpected(std::string("webview not found"));
           if (done)
             c.reply->resolve(nullptr);
           else
             c.reply->reject(done.error());
         }});
}

// ---- event ----

bool event_name_ok(std::string_view name) {
  if (name.empty()) return false;
  // The characters are taken as unsigned because isalnum is undefined for negative values, which
  // bytes of non-ASCII text would be where char is signed.
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '-' && ch != '/' && ch != ':' && ch != '_') return false;
  return true;
}

// Checks only the event name, for all four event commands; "app:ready/1" passes, "app.ready" and
// "app ready" do not. Target and payload are not checked here, so the code that reads them has to
// cope with any type.
std::expected<void, std::string> decode_event(const json& a, std::string_view command) {
  ASSIGN_OR_RETURN(auto name, text_arg(a, command, "event"));
  if (!event_name_ok(name))
    return std::unexpected(bad_arg(command, "event",
                                   "Event name must include only alphanumeric characters, `-`, "
                                   "`/`, `:` and `_`."));
  return {};
}

// Reads the target either as a plain string or as an object with a "label": "main" and {"label":
// "main"} both give "main". Anything else, or no target, gives an empty label.
std::string target_label(const json& a) {
  auto t = a.find("target");
  if (t == a.end()) return {};
  if (t->is_string()) return t->get<std::string>();
  if (t->is_object()) return optional_text(*t, "label").value_or("");
  return {};
}

void register_event(CommandTable& t) {
  using enum CommandMode;
  // Listener ids count up from 1 for the life of the process, and the atomic step keeps them
  // unique even if calls overlap. The listen command only hands out the number and stores nothing
  // about the listener.
  static std::atomic<std::uint64_t> next_listener{1};
  auto payload_of = [](const json& a) {
    auto p = a.find("payload");
    // A missing payload is sent as null. The replace handler matters: by default dump throws on
    // text that is not valid UTF-8, whereas here the bad bytes become replacement characters and
    // the event still goes out.
    return (p == a.end() ? json(nullptr) : *p).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  // The result of the emit is dropped, so the page's promise resolves whether or not the event was
  // delivered.
  t.add({"plugin:event|emit", Sync, decode_event, [payload_of](CommandCall& c) {
           (void)c.state.app->emit(c.args.at("event").get<std::string>(), payload_of(c.args));
           c.reply->resolve(nullptr);
         }});
  // Also resolves with null when no window matches the target, so the caller cannot tell from the
  // reply that the event was not sent.
  t.add({"plugin:event|emit_to", Sync, decode_event, [payload_of](CommandCall& c) {
           webview::Application* web = c.state.app->web();
           // Every window is the main window today: an event for another label reaches no one.
           if (web && web->has_window(target_label(c.args)))
             web->emit(c.args.at("event").get<std::string>(), payload_of(c.args));
           c.reply->resolve(nullptr);
         }});
  t.add({"plugin:event|listen", Sync, decode_event,
         [](CommandCall& c) { c.reply->resolve(next_listener.fetch_add(1)); }});
  t.add({"plugin:event|unlisten", Sync, decode_event,
         [](CommandCall& c) { c.reply->resolve(nullptr); }});
}

}  // namespace

// The single way into this file's commands, since the helpers above have internal linkage. A new
// group of queries has to be called from here to reach the table.
void register_query_commands(CommandTable& table) {
  register_app(table);
  register_path(table);
  register_window(table);
  register_webview(table);
  register_event(table);
}

}  // namespace veltrane::desktop
