// The page side of the command bridge and the check of every message it sends.
#include <cstring>

#include "webview/webview.h"

namespace veltrane::webview {

std::string asset_origin() { return std::string(ASSET_SCHEME) + "://" + std::string(ASSET_HOST); }

std::expected<CommandMessage, std::string> check_command_message(std::string_view page_uri,
                                                                 std::string_view message_json,
                                                                 std::string_view nonce) {
  // The origin followed by "/" so that "veltrane-app://localhost.evil/" cannot pass.
  std::string origin_prefix = asset_origin() + "/";
  if (!page_uri.starts_with(origin_prefix))
    return std::unexpected("command refused: the page is not on the built-in origin");
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected("command refused: malformed message");
  auto n = message.find("nonce");
  // Compared without an early exit, so the time taken does not reveal a matching prefix.
  bool nonce_ok = n != message.end() && n->is_string() && !nonce.empty();
  if (nonce_ok) {
    const auto& given = n->get_ref<const std::string&>();
    unsigned diff = given.size() ^ nonce.size();
    for (size_t i = 0; i < nonce.size(); ++i)
      diff |= static_cast<unsigned char>(i < given.size() ? given[i] : 0) ^
              static_cast<unsigned char>(nonce[i]);
    nonce_ok = diff == 0;
  }
  if (!nonce_ok) return std::unexpected("command refused: not sent by the application page");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected("command refused: missing command name");
  CommandMessage out{cmd->get<std::string>(), nlohmann::json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid args for command " + out.command +
                             ": the arguments must be an object");
    out.args = *args;
  }
  return out;
}

void route_command_message(const AppOptions& options, std::string_view window_label,
                           std::string_view page_uri, std::string_view message_json,
                           std::string_view nonce, ReplyPtr reply) {
  // The sender check comes first: nothing of an unchecked message reaches any other code.
  auto checked = check_command_message(page_uri, message_json, nonce);
  if (!checked) {
    reply->reject(checked.error());
    return;
  }
  Invocation invocation{std::string(window_label), std::move(checked->command),
                        std::move(checked->args), std::move(reply)};
  if (options.access) {
    // Only the built-in content gets this far: the sender check refused every other document.
    auto grant = options.access->check(invocation.command, {invocation.window_label, {}, true, {}});
    if (!grant) {
      invocation.reply->reject(grant.error());
      return;
    }
    invocation.grant = *grant;
  }
  if (options.command_access)
    if (auto allowed = options.command_access(invocation); !allowed) {
      invocation.reply->reject(allowed.error());
      return;
    }
  bool known = options.on_command && options.on_command(invocation);
  if (!known) invocation.reply->reject("command " + invocation.command + " not found");
}

std::string bridge_script(std::string_view nonce) {
  // The nonce lives only in this closure: frames of other origins never get this script, and
  // the page reaches the bridge only through the frozen object below.
  std::string script = R"JS((function () {
  if (window.__VELTRANE_BRIDGE__) return;
  const nonce = "@NONCE@";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veltrane;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("command bridge unavailable");
    const message = { cmd: String(cmd), args: args === undefined ? {} : args, nonce: nonce };
    return handler.postMessage(message).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function listen(event, callback) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return Promise.resolve(function () { unlisten(event, id); });
  }
  function unlisten(event, id) {
    const byId = listeners.get(event);
    if (byId) byId.delete(id);
  }
  function dispatch(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const callback of Array.from(byId.values())) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__VELTRANE_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  auto at = script.find("@NONCE@");
  script.replace(at, 7, nonce);
  return script;
}

}  // namespace veltrane::webview
