// The page side of the command bridge and the check of every message it sends.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "bridge_internal.h"
#include "url/url.h"
#include "utf8/utf8.h"
#include "webview/webview.h"

namespace veltrane::webview {

// Written without a trailing slash or port, so a caller has to check what follows the host before
// it takes an address for the origin's.
std::string asset_origin() { return std::string(ASSET_SCHEME) + "://" + std::string(ASSET_HOST); }

bool on_built_in_origin(std::string_view uri) {
  // The whole authority, so that "veltrane-app://localhost.evil/" or "...localhost:1/" cannot
  // pass: the origin ends the address or a path, query or fragment follows it.
  static const base::NoDestructor<std::string> origin(asset_origin());
  // The comparison is exact and case-sensitive: an address spelt with capitals in its scheme or
  // host counts as foreign.
  if (!uri.starts_with(*origin)) return false;
  uri.remove_prefix(origin->size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

TopFrameNavigation judge_top_frame_navigation(std::string_view uri) {
  if (on_built_in_origin(uri)) return TopFrameNavigation::Allow;
  auto colon = uri.find(':');
  std::string scheme =
      base::ascii_lowered(uri.substr(0, colon == std::string_view::npos ? 0 : colon));
  // Without a colon the scheme is empty and the first test fails, so substr is never called with
  // npos, which would throw.
  bool web = (scheme == "http" || scheme == "https") && uri.substr(colon).starts_with("://");
  return web ? TopFrameNavigation::OpenInBrowser : TopFrameNavigation::Refuse;
}

namespace {

// "scheme://host[:port]" of an http(s) address, as the web engine writes an origin; nothing for
// an address whose authority carries credentials or does not parse. Refusing those forms is what
// keeps "https://admitted.example@elsewhere.example/" and "https://admitted.example\@elsewhere/"
// out.
std::optional<std::string> web_origin(std::string_view uri) {
  // Parsing and rebuilding the origin drops path, query and fragment, so two addresses can be
  // compared by origin alone.
  auto u = url::Url::parse(uri);
  if (!u || !u->is_web() || u->has_credentials()) return std::nullopt;
  return u->origin();
}

bool of_admitted_origin(std::string_view uri, std::span<const std::string> frame_origins) {
  if (on_built_in_origin(uri)) return true;
  auto origin = web_origin(uri);
  // The configured entries go through web_origin as well, so an entry written with a path still
  // matches by its origin. An entry that yields no origin matches nothing, because `origin` is
  // known to hold a value here and an empty optional never equals it.
  return origin && std::any_of(frame_origins.begin(), frame_origins.end(),
                               [&](const std::string& o) { return web_origin(o) == origin; });
}

}  // namespace

// Admits the built-in origin, the listed frame origins and a few schemes that carry no host of
// their own. An address with no colon, or with a scheme not named below, is refused, so a new
// scheme stays out until it gets a branch here.
bool navigation_admitted(std::string_view uri, std::span<const std::string> frame_origins) {
  if (of_admitted_origin(uri, frame_origins)) return true;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::ascii_lowered(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  // Documents that come without a request: an empty frame, a frame's inline source, the page's
  // own content as data or as an object of an admitted origin.
  if (scheme == "about") {
    // The query and fragment are cut off before the comparison: "about:blank#top" leaves "blank"
    // and passes, while "about:config" does not. With neither present, find_first_of gives npos
    // and substr keeps the whole text.
    std::string what = base::ascii_lowered(rest.substr(0, rest.find_first_of("?#")));
    return what == "blank" || what == "srcdoc";
  }
  if (scheme == "data") return true;
  if (scheme == "blob") return of_admitted_origin(rest, frame_origins);
  return false;
}

// Compares host names the way DNS does: letter case does not count, and a trailing dot names the
// same host, so both are evened out first.
bool under_ipc_host(std::string_view host) {
  std::string h = base::ascii_lowered(host);
  while (h.ends_with('.')) h.pop_back();
  // The dot in front of the suffix keeps the match on a label boundary: a subdomain of the host
  // matches, but a longer name that merely ends in the same letters does not.
  return h == IPC_HOST || h.ends_with("." + std::string(IPC_HOST));
}

// Collects the "host:port" entries that the policy and the frame origins name, in order of first
// appearance and without duplicates. The policy is not read by directive: each of its words is
// tried as a source, so a host counts whichever directive names it.
std::vector<std::string> network_hosts(std::string_view policy,
                                       std::span<const std::string> frame_origins) {
  std::vector<std::string> out;
  auto take = [&](std::string_view source) {
    // Directive names and keywords reach this point too; a word that does not parse as an address
    // pattern is passed over without an error.
    auto u = url::Url::parse_pattern(source);
    if (!u || u->has_credentials()) return;
    // WebSocket sources count beside http and https, since they also open connections to a host;
    // other schemes add nothing to the list.
    if (!u->is_web() && u->scheme() != "ws" && u->scheme() != "wss") return;
    // Keeps the IPC host and its subdomains out of the result even when the policy names them as a
    // source.
    if (under_ipc_host(u->host())) return;
    // With its port always: a host alone would be direct on every port.
    std::string host = u->host() + ":" + std::to_string(u->port());
    // The scheme is no longer part of the entry, so an https and a wss source with the same host
    // and port give one entry.
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  };
  // The sources of every directive, split at white space and at the directives' ends.
  std::size_t at = 0;
  while (at < policy.size()) {
    // For "a b;c" the words end at 1, 3 and 5: the last search finds no separator and takes the
    // policy's size instead. `at` then becomes 6, past the end, and the loop stops. Two separators
    // in a row give end == at, an empty word that is skipped.
    std::size_t end = policy.find_first_of(" \t\n\r;", at);
    if (end == std::string_view::npos) end = policy.size();
    if (end > at) take(policy.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& origin : frame_origins) take(origin);
  return out;
}

// Command names come from the page, so the error texts that quote one pass it through this excerpt
// rather than pasting it whole.
std::string quoted_name(std::string_view text) {
  return utf8::excerpt(text, utf8::QUOTED_CHARACTERS);
}

// The checks run from the cheapest to the most detailed: origin, size, JSON shape, nonce, then
// command and arguments. A message over the bound is never parsed, and the command and arguments
// are not looked at before the nonce has matched. The first failed check decides the error text,
// which route_command_message hands back as the rejection.
std::expected<CommandMessage, std::string> check_command_message(std::string_view page_uri,
                                                                 std::string_view message_json,
                                                                 std::string_view nonce,
                                                                 std::size_t max_message_bytes) {
  if (!on_built_in_origin(page_uri))
    return std::unexpected("command refused: the page is not on the built-in origin");
  // The bound is inclusive, so a message of exactly max_message_bytes passes; 0 means no bound.
  if (max_message_bytes != 0 && message_json.size() > max_message_bytes)
    return std::unexpected("command refused: the message takes " +
                           std::to_string(message_json.size()) + " bytes, more than the " +
                           std::to_string(max_message_bytes) + " bytes a command may be sent");
  // With the last argument false, bad JSON comes back as a discarded value instead of an
  // exception, which the next test turns into an ordinary refusal.
  auto message = nlohmann::json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected("command refused: malformed message");
  auto n = message.find("nonce");
  // Compared without an early exit, so the time taken does not reveal a matching prefix.
  bool nonce_ok = n != message.end() && n->is_string() && !nonce.empty();
  // get_ref throws on a value that is not a string, so it may run only after the type test above.
  // An empty expected nonce refuses every message, since otherwise an empty one from the page
  // would match it.
  if (nonce_ok) {
    const auto& given = n->get_ref<const std::string&>();
    // Starting from the lengths makes a difference in length count as a mismatch. Given "ab" for
    // "abc", diff starts at 2 ^ 3 = 1, and the third round compares 0 with 'c'. The loop always
    // runs over the expected nonce's length, and a bit once set in diff stays set.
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
  // The arguments start as an empty object, so a message whose args are missing or null reaches
  // the handler as {}.
  CommandMessage out{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected("invalid args for command " + quoted_name(out.command) +
                             ": the arguments must be an object");
    out.args = std::move(*args);  // the message goes with this call: no second copy of it
  }
  return out;
}

// Takes a message through the sender check, the two optional access checks and the handler, in
// that order. A refusal at one stage rejects the reply and returns, so later stages see only what
// the earlier ones let through. Once the handler accepts the command, answering it is the
// handler's task.
void route_command_message(const AppOptions& options, std::string_view window_label,
                           std::string_view page_uri, std::string_view message_json,
                           std::string_view nonce, ReplyPtr reply) {
  // The sender check comes first: nothing of an unchecked message reaches any other code.
  auto checked = check_command_message(page_uri, message_json, nonce, options.max_message_bytes);
  if (!checked) {
    reply->reject(checked.error());
    return;
  }
  // The label is copied and the command, arguments and reply are moved, so the invocation does not
  // depend on the caller's views. From here on `reply` and `checked` are spent, and rejections
  // must go through invocation.reply.
  Invocation invocation{std::string(window_label), std::move(checked->command),
                        std::move(checked->args), std::move(reply)};
  if (options.access) {
    // Only the built-in content gets this far: the sender check refused every other document.
    auto grant = options.access->check(invocation.command, {invocation.window_label, {}, true, {}});
    if (!grant) {
      invocation.reply->reject(grant.error());
      return;
    }
    // Stored before the next check, so that both command_access and the handler can see what was
    // granted.
    invocation.grant = *grant;
  }
  // Runs after the access check and sees the complete invocation, arguments and grant included, so
  // it can only narrow what was allowed above. When it is not set, this stage is skipped.
  if (options.command_access)
    if (auto allowed = options.command_access(invocation); !allowed) {
      invocation.reply->reject(allowed.error());
      return;
    }
  // False means that the handler does not know the command; having no handler counts the same. The
  // reply is used again in that case, so a handler that returns false has to leave it in place and
  // unanswered.
  bool known = options.on_command && options.on_command(invocation);
  if (!known) invocation.reply->reject("command " + quoted_name(invocation.command) + " not found");
}

namespace {

// The DOM events between the page's world and the bridge's. Only JSON text crosses: a value of
// one world read in the other would hand it that world's objects.
constexpr std::string_view CHANNEL_NAMES = R"JS(
  const REQUEST = "veltrane-bridge:request";
  const ANSWER = "veltrane-bridge:answer";
  const EVENT = "veltrane-bridge:event";
  const READY = "veltrane-bridge:ready";)JS";

// Puts the event names into a script in place of its placeholder, so that both worlds listen and
// send under the same names. Only the first placeholder is replaced, and the script must contain
// one: for npos, replace throws. The 9 is the placeholder's length.
std::string with_channel(std::string_view script) {
  std::string out(script);
  auto at = out.find("@CHANNEL@");
  out.replace(at, 9, CHANNEL_NAMES);
  return out;
}

}  // namespace

// Builds the bridge's half of a call. A request event from the page is parsed, given the nonce and
// posted to the program, and the result returns as an answer event with the same id. With a bound
// of 32 MiB the window is 64 MiB: of three messages of 31 Mi characters two go out (62), the third
// would make 93 and waits until one settles. Messages under 1 << 20 characters count as 0 there.
// If the handler is missing, no ready event is sent and the page's waiting calls fail.
std::string bridge_world_script(std::string_view nonce, std::size_t max_message_bytes) {
  // Runs in the bridge's own world, where page scripts cannot look: the handler is taken from
  // here and the nonce never leaves this closure.
  std::string script = with_channel(R"JS((function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veltrane;
  if (!handler || globalThis.__VELTRANE_DELIVER__) return;
  const nonce = "@NONCE@";@CHANNEL@
  // A message longer than the program takes is refused here, before it crosses to the program.
  const MAX_MESSAGE = @MAX_MESSAGE@;
  const LONG_MESSAGE = 1 << 20;
  const LONG_WINDOW = 2 * MAX_MESSAGE;
  const held = [];
  let onTheirWay = 0;
  const ANSWER_OPENING = '{"ok":';
  const send = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail: detail }));
  // An answer the engine cannot wrap (past its longest string) still settles the page's call.
  const answer = (id, text) => {
    let detail;
    try {
      detail = JSON.stringify({ id: id, answer: text });
    } catch (error) {
      detail = JSON.stringify({ id: id, answer: JSON.stringify(
        { ok: false, error: "the answer could not be returned to the page: " + String(error) }) });
    }
    send(ANSWER, detail);
  };
  document.addEventListener(REQUEST, function (e) {
    if (typeof e.detail !== "string") return;
    let request;
    try { request = JSON.parse(e.detail); } catch (_) { return; }
    if (!request || typeof request.id !== "number") return;
    e.preventDefault();  // tells the page's side that the bridge took the call
    // Each character takes at least a byte of the message.
    if (MAX_MESSAGE && e.detail.length > MAX_MESSAGE)
      return answer(request.id, JSON.stringify({ ok: false, error: "command refused: the message takes at least " +
        e.detail.length + " bytes, more than the " + MAX_MESSAGE + " bytes a command may be sent" }));
    const message = { cmd: String(request.cmd), args: request.args === undefined ? {} : request.args,
                      nonce: nonce };
    const bytes = MAX_MESSAGE && e.detail.length >= LONG_MESSAGE ? e.detail.length : 0;
    if (bytes && (held.length || (onTheirWay && onTheirWay + bytes > LONG_WINDOW)))
      return held.push({ id: request.id, message: message, bytes: bytes });
    post(request.id, message, bytes);
  });
  // Long messages that the program has not answered yet hold its memory: the engine keeps each
  // one whole until the program's main thread takes it (150 records of 31 MiB sent at once held
  // 4 GB there). They go at most two of the longest at a time, the others wait here, in the
  // page's own process, in their order; short ones are never held back.
  function post(id, message, bytes) {
    onTheirWay += bytes;
    const settled = () => {
      onTheirWay -= bytes;
      while (held.length && (!onTheirWay || onTheirWay + held[0].bytes <= LONG_WINDOW)) {
        const next = held.shift();
        post(next.id, next.message, next.bytes);
      }
    };
    // The program's answer text comes as the rejection's message (the engine's way that keeps
    // no copy of it in the program); any other rejection is the engine's own failure.
    handler.postMessage(message).then(function (text) { settled(); answer(id, text); }, function (error) {
      settled();
      const text = error && typeof error.message === "string" ? error.message : "";
      if (text.startsWith(ANSWER_OPENING)) return answer(id, text);
      answer(id, JSON.stringify({ ok: false, error: String(error) }));
    });
  }
  Object.defineProperty(globalThis, "__VELTRANE_DELIVER__", {
    value: function (event, payload) { send(EVENT, JSON.stringify({ event: event, payload: payload })); },
    writable: false, configurable: false, enumerable: false
  });
  // The worlds' start-up scripts run in no fixed order: calls the page made before this point
  // wait on its side for this.
  send(READY, "");
})();
)JS");
  // The nonce lands inside a quoted JavaScript string without escaping, so it must hold no quote,
  // backslash or line break; the hex text from random_nonce meets that.
  auto at = script.find("@NONCE@");
  script.replace(at, 7, nonce);
  // Searched for only now, because the nonce moved the text behind it: 48 hex digits in place of
  // the 7 placeholder characters shift it by 41.
  at = script.find("@MAX_MESSAGE@");
  // A bound of 0 is false in JavaScript, so the script then skips its length check and holds no
  // message back.
  script.replace(at, 13, std::to_string(max_message_bytes));
  return script;
}

std::string bridge_world_script(std::string_view nonce) { return bridge_world_script(nonce, 0); }

// Builds the half that page code calls. dispatchEvent runs its listeners at once and returns false
// when the bridge took the request through preventDefault. Otherwise the call waits while the
// document is loading and is sent again on the ready event. DOMContentLoaded sets `waiting` to
// null and rejects what is left, and an untaken call after that is rejected straight away.
std::string bridge_page_script() {
  // An entry leaves `pending` before its answer is parsed, so a second answer with the same id
  // finds nothing and is ignored. Events go to a copy of the listener list: a callback may
  // unlisten during the dispatch without disturbing it, though a listener removed that way still
  // gets the current event. One that throws is logged and the others still run.
  return with_channel(R"JS((function () {
  if (window.__VELTRANE_BRIDGE__) return;@CHANNEL@
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  // Calls made before the bridge's world has started (at document start the worlds' scripts run
  // in no fixed order) wait for its ready event; one still untaken once the document is parsed
  // finds no bridge.
  let waiting = [];
  function unavailable(id) {
    const call = pending.get(id);
    pending.delete(id);
    if (call) call.reject("command bridge unavailable");
  }
  function post(id, detail) {
    const request = new CustomEvent(REQUEST, { detail: detail, cancelable: true });
    if (!document.dispatchEvent(request)) return;
    if (waiting && document.readyState === "loading") waiting.push([id, detail]);
    else unavailable(id);
  }
  document.addEventListener(READY, function () {
    const held = waiting || [];
    waiting = [];
    for (const [id, detail] of held) post(id, detail);
  });
  document.addEventListener("DOMContentLoaded", function () {
    const held = waiting || [];
    waiting = null;
    for (const [id] of held) unavailable(id);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      let detail;
      try {
        detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(id, detail);
    });
  }
  document.addEventListener(ANSWER, function (e) {
    if (typeof e.detail !== "string") return;
    const message = JSON.parse(e.detail);
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    let answer;
    try { answer = JSON.parse(message.answer); } catch (err) { call.reject(String(err)); return; }
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  });
  function listen(event, callback) {
    const id = nextListener++;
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
  document.addEventListener(EVENT, function (e) {
    if (typeof e.detail !== "string") return;
    const message = JSON.parse(e.detail);
    dispatch(message.event, message.payload);
  });
  Object.defineProperty(window, "__VELTRANE_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS");
}

// Gives a script that must run in the bridge's world, where __VELTRANE_DELIVER__ is defined; the
// typeof test makes it do nothing elsewhere instead of throwing. The event name is escaped by the
// JSON dump, which throws on invalid UTF-8. The payload is pasted in as it stands, so the caller
// must pass one complete JSON value: an empty payload would leave a bare comma and hand over
// undefined.
std::string event_script(std::string_view event, std::string_view payload_json) {
  return "typeof __VELTRANE_DELIVER__ === \"function\" && __VELTRANE_DELIVER__(" +
         nlohmann::json(std::string(event)).dump() + ", " + std::string(payload_json) + ");";
}

}  // namespace veltrane::webview
