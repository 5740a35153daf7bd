// The main window's access list: every allowed command from window `main` with its scopes, and
// a sample of refused ones; the scopes' reach for the opener and the HTTP plug-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "command_table.h"
#include "desktop/config.h"
#include "plugins/plugins.h"

namespace veltrane::desktop {
namespace {

using webview::AccessAuthority;
using webview::CallerContext;

// The API comes with its scheme, the other three as bare host names. The URL cases further down
// probe each of the four, the last one through a subdomain, acme.warehousecomputing.test.
const ScopeHosts HOSTS{"https://api.example.test", "docs.warehouse.test", "app.warehouse.test",
                       "warehousecomputing.test"};

// The caller that grants are expected for: label main, local content, no remote address. The
// refusal checks below change either the label or the origin of the content.
CallerContext main_window() { return {"main", {}, true, {}}; }

TEST(MainWindowAccess, AllowsExactlyTheListedCommandsWithTheirScopes) {
  AccessAuthority authority(main_window_access_tables(HOSTS));
  const auto& allowed = authority.tables().allowed;
  // 107 is the sum of the per-plug-in counts compared after the loop, from 5 for app to 26 for
  // window, so adding or removing a command changes both this number and one entry there.
  EXPECT_EQ(allowed.size(), 107u);
  EXPECT_TRUE(authority.tables().denied.empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : allowed) {
    ++per_plugin[std::string(webview::plugin_of(name))];
    ASSERT_EQ(entries.size(), 1u) << name;
    auto grant = authority.check(name, main_window());
    // Stops the test on a refusal, since the next lines dereference the grant.
    ASSERT_TRUE(grant) << name;
    // A null scope is an expected answer: fs commands carry a global scope and no command scope,
    // http and opener commands the reverse, and a command such as plugin:window|title neither.
    EXPECT_EQ(grant->global_scope != nullptr, name.starts_with("plugin:fs|")) << name;
    bool scoped = name.starts_with("plugin:http|") || name.starts_with("plugin:opener|");
    EXPECT_EQ(grant->command_scope != nullptr, scoped) << name;
    // The same command from any other window, or from remote content, is refused.
    EXPECT_FALSE(authority.check(name, {"splash", {}, true, {}})) << name;
    EXPECT_FALSE(authority.check(name, {"main", {}, false, "https://evil.test/"})) << name;
  }
  // Comparing whole maps also catches a plug-in that appeared or vanished, which a lookup of the
  // known names would miss.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 5},
                                                    {"deep-link", 1},
                                                    {"dialog", 5},
                                                    {"event", 4},
                                                    {"fs", 8},
                                                    {"http", 4},
                                                    {"image", 5},
                                                    {"log", 1},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"webview", 4},
                                                    {"window", 26}}));
  // These names are written out by hand, because the loop above takes its names from the table and
  // would accept a misspelled one.
  for (std::string_view name :
       {"plugin:fs|read_file", "plugin:dialog|open", "plugin:window|title", "plugin:log|log",
        "plugin:opener|open_url", "plugin:http|fetch_send", "plugin:deep-link|get_current"})
    EXPECT_TRUE(authority.check(name, main_window())) << name;

  // The last four rows are near misses of an allowed name, plugin:fs|read_file: nothing after the
  // bar, another case in either part, an extra part at the end. They show that the whole name has
  // to match exactly.
  for (std::string_view name : {"plugin:fs|write_file",
                                "plugin:fs|write_text_file",
                                "plugin:fs|remove",
                                "plugin:fs|rename",
                                "plugin:fs|copy_file",
                                "plugin:fs|lstat",
                                "plugin:fs|watch",
                                "plugin:fs|open",
                                "plugin:updater|check",
                                "plugin:process|restart",
                                "plugin:process|exit",
                                "plugin:posthog|capture",
                                "plugin:window|set_title",
                                "plugin:window|close",
                                "plugin:opener|reveal_item_in_dir",
                                "plugin:deep-link|register",
                                "plugin:deep-link|is_registered",
                                "plugin:shell|execute",
                                "plugin:fs|",
                                "plugin:Fs|read_file",
                                "plugin:fs|READ_FILE",
                                "plugin:fs|read_file|x"}) {
    // The caller is the one granted everything above, so the name alone causes the refusal.
    auto got = authority.check(name, main_window());
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
  // The program's own commands pass untouched.
  for (std::string_view name : {"check_for_updates", "restart_app", "posthog_initialize_machine"})
    EXPECT_TRUE(authority.check(name, main_window())) << name;
}

TEST(MainWindowAccess, EveryAllowedCommandOfTheServedPlugInsHasAHandler) {
  CommandTable table;
  register_program_commands(table);
  // Image, menu, resources and tray are on the access list but not in this set, so their 5 + 22 +
  // 1 + 11 = 39 commands are skipped and the remaining 68 of 107 must have a handler.
  const std::set<std::string_view> served = {"app",  "deep-link", "dialog", "event",
                                             "fs",   "http",      "log",    "opener",
                                             "path", "webview",   "window"};
  for (const auto& [name, entries] : main_window_access_tables(HOSTS).allowed)
    if (served.contains(webview::plugin_of(name))) {
      EXPECT_TRUE(table.contains(name)) << name;
    }
  // Nothing the list refuses has a handler waiting behind it.
  for (std::string_view name : {"plugin:fs|write_file", "plugin:window|set_title",
                                "plugin:opener|reveal_item_in_dir", "plugin:deep-link|register"})
    EXPECT_FALSE(table.contains(name)) << name;
}

TEST(MainWindowAccess, ScopesReachTheListedUrlsOnly) {
  AccessAuthority authority(main_window_access_tables(HOSTS));
  // The grant is a temporary that ends with this statement. The reference stays valid only while
  // the scope itself is held elsewhere, so authority has to outlive it.
  const auto& fetch = *authority.check("plugin:http|fetch", main_window())->command_scope;
  // The other http commands must have the same allow list as fetch, which lets the URL cases below
  // run against fetch alone.
  for (std::string_view name :
       {"plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_cancel"})
    EXPECT_EQ(authority.check(name, main_window())->command_scope->allow, fetch.allow);
  const auto& open = *authority.check("plugin:opener|open_url", main_window())->command_scope;
  struct Case {
    std::string_view url;
    bool fetch, open;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://localhost:8742/anything/here", true, false},
           {"http://127.0.0.1:8743/health", true, false},
           {"http://localhost:3000/", true, false},
           {"http://localhost:9876/cb", true, true},
           {"http://localhost:8744/", false, false},
           {"http://192.168.1.1:8742/", false, false},
           {"https://api.example.test/any/path", true, true},
           {"http://api.example.test/any/path", false, false},
           {"https://docs.warehouse.test/guide", false, true},
           {"https://app.warehouse.test/", false, true},
           {"https://acme.warehousecomputing.test/console", false, true},
           {"https://evil.test/", false, false},
       }) {
    EXPECT_EQ(webview::url_in_scope(fetch, c.url).has_value(), c.fetch) << c.url;
    EXPECT_EQ(webview::url_in_scope(open, c.url).has_value(), c.open) << c.url;
  }
  // Without a product API the list leaves it out rather than admitting "/*".
  AccessAuthority bare(main_window_access_tables({}));
  const auto& bare_fetch = *bare.check("plugin:http|fetch", main_window())->command_scope;
  // The size is checked besides the URL, since an entry built from an empty address could miss
  // this URL and still sit in the list.
  EXPECT_EQ(bare_fetch.allow.size(), 8u);
  EXPECT_FALSE(webview::url_in_scope(bare_fetch, "https://api.example.test/x"));
}

}  // namespace
}  // namespace veltrane::desktop

namespace veltrane::desktop {
namespace {

// A Downloads folder that would open the home, everything, or the program's own data to the
// page is no Downloads tree of the page's.
TEST(PageDownloads, AFolderThatHoldsTheHomeOrTheDataIsNoDownloadsTree) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time apart; the removal clears a folder left under
  // the same id.
  const fs::path root = fs::temp_directory_path() / ("downloads-fit-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto d : {"home/me/Downloads", "home/me/.local/share/com.veltrane.app",
                 "data/com.veltrane.app", "elsewhere"})
    fs::create_directories(root / d);
  // A second name for the home folder, which a plain comparison of path texts would not recognise.
  fs::create_symlink(root / "home/me", root / "home-link");
  const fs::path home = root / "home/me";
  // One data folder lies under the home and one outside it, so the row for root / "data" can fail
  // on the data alone.
  const std::vector<fs::path> denied{root / "home/me/.local/share/com.veltrane.app",
                                     root / "data/com.veltrane.app"};
  struct Case {
    fs::path downloads;
    std::optional<std::string> why;
  };
  // Several rows break more than one rule, and the expected text fixes which is reported. "/" also
  // holds the home but is called the root folder; root / "home" holds a data folder as well, yet
  // the home is named. A trailing slash, a link and a ".." must all come out as the home itself.
  for (const auto& c : std::vector<Case>{
           {home / "Downloads", std::nullopt},
           {root / "elsewhere", std::nullopt},
           {home, "it is the home folder"},
           {home.string() + "/", "it is the home folder"},  // user-dirs.dirs: "$HOME/"
           {root / "home-link", "it is the home folder"},
           {home / "Downloads/..", "it is the home folder"},
           {root / "home", "it holds the home folder"},
           {"/", "it is the root folder"},
           {root / "data",
            "it holds the program's data folder " + (root / "data/com.veltrane.app").string()},
           {"relative/Downloads", "it is not an absolute path"},
       })
    EXPECT_EQ(downloads_unfit(c.downloads, home, denied), c.why) << c.downloads;
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrane::desktop
