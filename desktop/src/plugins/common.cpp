// What the plug-in commands share: registration, argument checks and the page's path scope.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "../app_state.h"
#include "base/no_destructor.h"
#include "base/try.h"
#include "desktop/config.h"
#include "desktop_core/app_handle.h"
#include "desktop_core/log.h"
#include "page_bytes.h"
#include "pelmora/pelmora.h"
#include "plugins.h"
#include "settings/settings.h"

namespace veltrane::desktop {

void register_plugin_commands(CommandTable& table) {
  register_fs_commands(table);
  register_http_commands(table);
  register_dialog_commands(table);
  register_opener_commands(table);
  register_query_commands(table);
}

std::string bad_arg(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

std::expected<std::string, std::string> text_arg(const nlohmann::json& args,
                                                 std::string_view command, std::string_view key) {
  TRY(require_text(args, command, key));
  return args.at(key).get<std::string>();
}

std::expected<void, std::string> decode_rid(const nlohmann::json& args, std::string_view command) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned())
    return std::unexpected(bad_arg(command, "rid", "expected a resource id"));
  return {};
}

std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> downloads_unfit(const std::filesystem::path& downloads,
                                           const std::filesystem::path& home,
                                           const std::vector<std::filesystem::path>& denied) {
  auto d = webview::resolve_path(downloads);
  if (!d) return "it is not an absolute path";
  if (*d == d->root_path()) return std::string("it is the root folder");
  if (auto h = webview::resolve_path(home); h && webview::path_within(*h, *d))
    return std::string(*h == *d ? "it is the home folder" : "it holds the home folder");
  for (const auto& tree : denied)
    if (auto t = webview::resolve_path(tree); t && webview::path_within(*t, *d))
      return "it holds the program's data folder " + t->string();
  return std::nullopt;
}

webview::PathScope& page_path_scope(AppState& state) {
  // Page command threads check paths against it while the process exits.
  static base::NoDestructor<webview::PathScope> held;
  webview::PathScope& scope = *held;
  static std::once_flag once;
  std::call_once(once, [&] {
    const auto& globals = main_window_access()->tables().global_scopes;
    auto fs_scope = globals.find("fs");
    if (fs_scope == globals.end()) return;
    // The variables of the scope's path values, resolved once.
    auto resolve = [&](std::string_view var) -> std::optional<std::filesystem::path> {
      if (var == "$DOWNLOAD") return webview::user_download_dir();
      if (var == "$APPDATA") return state.app->app_data_dir().value_or("");
      if (var == "$TOKENS") return pelmora::cache_dir();
      return std::nullopt;
    };
    auto tree_of = [&](const nlohmann::json& value) -> std::optional<std::filesystem::path> {
      auto p = value.find("path");
      if (p == value.end() || !p->is_string()) return std::nullopt;
      std::string_view text = p->get_ref<const std::string&>();
      if (!text.ends_with("/**")) return std::nullopt;
      auto dir = resolve(text.substr(0, text.size() - 3));
      if (!dir || dir->empty() || !dir->is_absolute()) return std::nullopt;
      return dir;
    };
    // The token file is the one secret in the denied folders; a hard link to it elsewhere
    // passes every path check, so the opened file itself is compared with it.
    std::vector<std::filesystem::path> denied;
    for (const auto& v : fs_scope->second.deny)
      if (auto dir = tree_of(v)) {
        scope.deny_tree(*dir);
        scope.deny_file(*dir / pelmora::TOKEN_FILE_NAME);
        denied.push_back(*dir);
      }
    // The tests hold the first walk of the data folder back until they open the named FIFO for
    // writing, to see that no page read waits for a walk (a test build's override only).
    if (auto fifo = settings::test_override("TEST_HOLD_INDEX_WALK"); !fifo.empty())
      scope.on_walk_start([fifo, held = std::make_shared<std::atomic<bool>>(true)] {
        if (!held->exchange(false)) return;
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      });
    // A Downloads folder that is the home (user-dirs.dirs says so for a user with no folder of
    // its own for downloads), lies above it or holds the program's data would open all of that
    // to the page: then the page reads only what the user picks in a dialog.
    const auto home = home_dir().value_or("");
    for (const auto& v : fs_scope->second.allow)
      if (auto dir = tree_of(v)) {
        if (auto why = downloads_unfit(*dir, home, denied))
          dsk_log(quennet::Level::Warn, "The Downloads folder " + dir->string() +
                                            " is not readable by the page: " + *why +
                                            "; the page reads only files picked in a dialog");
        else
          scope.allow_tree(*dir);
      }
  });
  return scope;
}

}  // namespace veltrane::desktop
