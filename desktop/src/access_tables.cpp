// The main window's command access list and the scopes of its plug-in commands, built from
// constants once per process.
#include <array>
#include <memory>

#include "base/no_destructor.h"
#include "desktop/config.h"
#include "settings/settings.h"

namespace veltrane::desktop {
namespace {

using nlohmann::json;
using webview::AccessEntry;
using webview::AccessTables;
using webview::LabelPattern;
using webview::Scope;

// The command list is an initializer_list, which does not own its elements. They last as long as
// the table because ALLOWED is brace-initialized at namespace scope; an entry assembled inside a
// function and returned from it would point at dead storage.
struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Every command the page in window `main` may call, by plug-in.
const std::array<PluginCommands, 15> ALLOWED = {{
    {"app", {"bundle_type", "identifier", "name", "version", "framework_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "stat"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "open_path"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
}};

// The commands that carry a command scope, and its id.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 6> SCOPED = {{
    {"plugin:opener|open_url", OPEN_URL_SCOPE},
    {"plugin:opener|open_path", OPEN_PATH_SCOPE},
    {"plugin:http|fetch", 3},
    {"plugin:http|fetch_cancel", 4},
    {"plugin:http|fetch_read_body", 5},
    {"plugin:http|fetch_send", 6},
}};

// The double braces make an object with one key. With single braces the JSON library would build a
// two-element array from the same words. The key, "url" here and "path" below, tells the two kinds
// of scope entry apart.
json url(std::string text) { return json{{"url", std::move(text)}}; }
json path(std::string text) { return json{{"path", std::move(text)}}; }

std::string api_pattern(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/*";
}

}  // namespace

ScopeHosts scope_hosts() {
  using settings::Setting;
  // The values fill ScopeHosts by position, so their order has to follow the order in which its
  // fields are declared.
  return {settings::value(Setting::PRODUCT_API_BASE), settings::value(Setting::SNOWFLAKE_DOCS_HOST),
          settings::value(Setting::SNOWFLAKE_CONSOLE_HOST),
          settings::value(Setting::SNOWFLAKE_ACCOUNT_DOMAIN)};
}

// Works from the given hosts alone and reads no settings itself. An empty host leaves its pattern
// out and the other entries stand.
AccessTables main_window_access_tables(const ScopeHosts& hosts) {
  AccessTables t;
  for (const auto& group : ALLOWED)
    for (auto command : group.commands) {
      // The key has the form "plugin:fs|stat". The names in SCOPED must be spelt the same way,
      // since they are compared with this string whole.
      std::string name = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
      AccessEntry entry;
      entry.windows.emplace_back("main");
      // A command found in SCOPED takes its id, so "plugin:http|fetch" gets 3. With no match, as
      // for "plugin:log|log", scope_id keeps its default, and a misspelt name in SCOPED would end
      // the same way without an error.
      for (auto [scoped, id] : SCOPED)
        if (scoped == name) entry.scope_id = id;
      t.allowed[name].push_back(std::move(entry));
    }

  Scope open_url;
  open_url.allow.push_back(url("http://localhost:9876/*"));
  if (!hosts.product_api_base.empty())
    open_url.allow.push_back(url(api_pattern(hosts.product_api_base)));
  // Without the test an unset host would still add a pattern, one with nothing between the scheme
  // and the path.
  for (const auto& host : {hosts.snowflake_docs, hosts.snowflake_console})
    if (!host.empty()) open_url.allow.push_back(url("https://" + host + "/*"));
  // The scheme and the leading "*." are added here, so the setting has to hold the bare domain.
  if (!hosts.snowflake_account_domain.empty())
    open_url.allow.push_back(url("https://*." + hosts.snowflake_account_domain + "/*"));
  t.command_scopes[OPEN_URL_SCOPE] = std::move(open_url);
  t.command_scopes[OPEN_PATH_SCOPE] = Scope{{path("$DOWNLOAD")}, {}};

  Scope fetch;
  // Two hosts times four ports give 8 patterns; the product API, when set, makes a ninth.
  for (auto host : {"localhost", "127.0.0.1"})
    for (auto port : {3000, 8742, 8743, 9876})
      fetch.allow.push_back(url("http://" + std::string(host) + ":" + std::to_string(port) + "/*"));
  if (!hosts.product_api_base.empty())
    fetch.allow.push_back(url(api_pattern(hosts.product_api_base)));
  // Each http command has an id of its own in SCOPED, so the same scope is stored under all four.
  // A further http command needs its id there and in this range. The loop runs after the opener
  // scopes are stored, so their ids must stay outside 3 to 6 or they would be overwritten.
  for (std::uint64_t id = 3; id <= 6; ++id) t.command_scopes[id] = fetch;

  // The page reads what the user picked in a dialog (added while the program runs) and the
  // download folder; never the program's own data folder or the folder of the sign-in tokens.
  // A page that also runs outside scripts must not reach every file.
  t.global_scopes["fs"] = Scope{{path("$DOWNLOAD/**")}, {path("$APPDATA/**"), path("$TOKENS/**")}};
  return t;
}

// The settings are read on the first call only; a later change to them does not reach the
// authority. Concurrent first calls are safe to make, as the language runs a local static's
// initializer once.
std::shared_ptr<const webview::AccessAuthority> main_window_access() {
  // The static's own reference is never released, so the authority outlives each pointer handed
  // out, even while the process exits.
  static const base::NoDestructor<std::shared_ptr<const webview::AccessAuthority>> authority(
      std::make_shared<const webview::AccessAuthority>(main_window_access_tables(scope_hosts())));
  return *authority;
}

}  // namespace veltrane::desktop
