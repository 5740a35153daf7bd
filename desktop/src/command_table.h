// The page's commands as a table: each entry names a command, says whether it answers on the
// main thread or as a task, checks its arguments, and handles it.
//
// How a feature adds its commands: write one `register_<feature>_commands(CommandTable&)` that
// calls `table.add({...})` once per command, and call it from `register_program_commands`
// (commands.cpp). The decoder runs on the main thread before anything else, so a bad argument
// is refused with the same text whatever the mode; an `Async` handler then runs on the blocking
// pool and may take its time, a `Peer` handler (one that waits on a network peer) runs in a pool
// of its own, a `Record` handler (the page's log records) in a lane of one thread that keeps
// their order, and a `Sync` handler runs on the main thread and must answer at once.
// Every handler answers through `call.reply` exactly once (the first answer wins). The web-view
// layer has already checked the sender (origin, nonce) and the command access list before a
// command reaches this table.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "webview/webview.h"

namespace veltrane::desktop {

struct AppState;

enum class CommandMode {
  Sync,    // on the main thread, answered before dispatch returns
  Async,   // arguments checked on the main thread, then the handler runs as a task
  Peer,    // as Async, for commands that wait on a network peer: in a lane of their own
  Record,  // as Async, in a lane of one thread that takes them in arrival order (page records)
};

// One call of a command as its handler sees it. The state lives as long as the program.
struct CommandCall {
  AppState& state;
  std::string command;
  nlohmann::json args;
  webview::ReplyPtr reply;
  webview::AccessGrant grant;  // the scopes the access list handed a plug-in command
};

// Checks the arguments; the error is the text the page's promise rejects with.
using CommandDecoder = std::function<std::expected<void, std::string>(const nlohmann::json& args,
                                                                      std::string_view command)>;
using CommandBody = std::function<void(CommandCall& call)>;

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  CommandDecoder decode;  // empty: any arguments
  CommandBody handler;
};

class CommandTable {
 public:
  // False when a command of that name is there already (the first registration stays).
  bool add(CommandEntry entry);
  bool contains(std::string_view name) const;
  // False when the name is not in the table; the web-view layer then answers "not found".
  bool dispatch(AppState& state, webview::Invocation& invocation) const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// The argument checks the program's commands share; their texts are the page's error texts.
std::expected<void, std::string> require_text(const nlohmann::json& args, std::string_view command,
                                              std::string_view key);
std::expected<void, std::string> allow_text_or_null(const nlohmann::json& args,
                                                    std::string_view command, std::string_view key);

// Every command the program has today, registered into the table.
void register_program_commands(CommandTable& table);

}  // namespace veltrane::desktop
