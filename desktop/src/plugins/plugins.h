// The page's plug-in commands behind the access list: log (commands.cpp), deep-link
// (deep_link.cpp), event, dialog, the file-system read set, opener, HTTP fetch and the window,
// web-view, app and path queries. Each plug-in file registers its commands into the program's
// table; the access list in the web-view layer has already refused what the main window may not
// call, and hands each command its scopes in CommandCall::grant.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../command_table.h"
#include "webview/access.h"

namespace veltrane::desktop {

void register_plugin_commands(CommandTable& table);

void register_fs_commands(CommandTable& table);
void register_http_commands(CommandTable& table);
void register_dialog_commands(CommandTable& table);
void register_opener_commands(CommandTable& table);
// app, path, window, webview, event
void register_query_commands(CommandTable& table);

// Why a folder cannot be the page's Downloads tree (the root, the home or a folder above it, or one
// that holds a denied tree), or nothing when it can.
std::optional<std::string> downloads_unfit(const std::filesystem::path& downloads,
                                           const std::filesystem::path& home,
                                           const std::vector<std::filesystem::path>& denied);

// The file-system reach of the page, process-wide: the user's download folder and what the user
// picked in a dialog, never the program's own data directory (its logs included) or the token
// directory. Built on first use from the access list's file-system scope and the program's
// directories.
webview::PathScope& page_path_scope(AppState& state);

// Hands a web address that a window's top frame was led to (and may not show) to the system's
// handler, when the opener's open_url would admit it for that window; false, opening nothing,
// when it would not.
bool open_followed_link(const webview::AccessAuthority& access, std::string_view window,
                        const std::string& url);

// Argument helpers of the plug-in commands; the errors are the page's rejection texts.
std::expected<std::string, std::string> text_arg(const nlohmann::json& args,
                                                 std::string_view command, std::string_view key);
// The resource id (`rid`) of a reader or request that an earlier command opened.
std::expected<void, std::string> decode_rid(const nlohmann::json& args, std::string_view command);
std::optional<std::string> optional_text(const nlohmann::json& args, std::string_view key);
bool flag(const nlohmann::json& args, std::string_view key);
std::string bad_arg(std::string_view command, std::string_view key, std::string_view why);

// Header names the HTTP plug-in refuses from the page: the Fetch standard's forbidden request
// headers (Host, Content-Length, Transfer-Encoding, Connection, ..., any `Proxy-` or `Sec-`
// name, and the method-override headers when they name CONNECT, TRACE or TRACK). Names compare
// without regard to case.
bool forbidden_request_header(std::string_view name, std::string_view value);
// The methods the Fetch standard forbids (CONNECT, TRACE, TRACK), compared without regard to
// case: the page may neither send them nor name them in a method-override header.
bool forbidden_method(std::string_view method);
// An HTTP token (RFC 9110), as header names and methods are written.
bool is_header_name(std::string_view name);

}  // namespace veltrane::desktop
