// The start-up scripts of the framework's global API object and of its plug-ins. The first
// creates window.__VELTRANE__ over the command bridge; each other one adds its plug-in's
// interface only when that object exists.
#include <array>
#include <cmath>
#include <cstdint>

#include "desktop/config.h"

namespace veltrane::desktop {
namespace {

// Does nothing without the bridge, and a second run leaves the first object in place. The property
// itself can be neither replaced nor deleted, but the object it holds is not frozen, because the
// later scripts still have to hang their own parts (api.fs, api.log and so on) on it.
constexpr const char* CORE_SCRIPT = R"JS((function () {
  const bridge = window.__VELTRANE_BRIDGE__;
  if (!bridge || window.__VELTRANE__) return;
  const invoke = (cmd, args) => bridge.invoke(cmd, args);
  const plugin = (name, cmd, args) => bridge.invoke("plugin:" + name + "|" + cmd, args);
  const api = {
    core: { invoke: invoke, plugin: plugin },
    event: {
      listen: (event, handler) => bridge.listen(event, handler),
      once: (event, handler) => {
        let stop = null;
        const wrapped = (e) => { if (stop) stop(); handler(e); };
        return bridge.listen(event, wrapped).then((unlisten) => (stop = unlisten));
      },
      emit: (event, payload) => { bridge.dispatch(event, payload === undefined ? null : payload); return Promise.resolve(); }
    },
    app: {
      getName: () => Promise.resolve("Veltrane"),
      getVersion: () => Promise.resolve((window.__VELTRANE_CONFIG__ || {}).appVersion || "")
    },
    path: {}, window: {}, image: {}, menu: {}, resources: {}
  };
  Object.defineProperty(window, "__VELTRANE__", { value: api, writable: false, configurable: false });
})();
)JS";

// One small script per plug-in: each maps its functions onto "plugin:<name>|<command>".
std::string plugin_script(const char* property, const char* name,
                          std::initializer_list<std::pair<const char*, const char*>> functions) {
  // The names are pasted into the script unescaped, so they must be plain words that need no
  // quoting. For example property "opener", name "opener" and the pair {"openUrl", "open_url"}
  // give api.opener.openUrl(args), which invokes "plugin:opener|open_url".
  std::string s = "(function () {\n  const api = window.__VELTRANE__;\n  if (!api) return;\n";
  s += "  const call = (cmd, args) => api.core.plugin(\"" + std::string(name) + "\", cmd, args);\n";
  s += "  api." + std::string(property) + " = Object.freeze({\n";
  // The comma after the last entry is valid in a JavaScript object literal, so the last pair needs
  // no special case.
  for (auto [fn, cmd] : functions)
    s += "    " + std::string(fn) + ": (args) => call(\"" + cmd + "\", args),\n";
  s += "  });\n})();\n";
  return s;
}

// Written out by hand because these functions take (message, options) and not one args object. All
// five levels go to the same command and differ only in the level field; a line that is not a
// number is sent as null.
constexpr const char* LOG_SCRIPT = R"JS((function () {
  const api = window.__VELTRANE__;
  if (!api) return;
  const send = (level) => (message, options) => api.core.plugin("log", "log", {
    level: level,
    message: String(message),
    target: (options && options.target) || "webview",
    line: (options && typeof options.line === "number") ? options.line : null
  });
  api.log = Object.freeze({
    error: send("error"), warn: send("warn"), info: send("info"), debug: send("debug"), trace: send("trace")
  });
})();
)JS";

// Binary file contents travel as base64 text over the bridge; the page gets bytes.
constexpr const char* FS_SCRIPT = R"JS((function () {
  const api = window.__VELTRANE__;
  if (!api) return;
  const call = (cmd, args) => api.core.plugin("fs", cmd, args);
  const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  api.fs = Object.freeze({
    readFile: (args) => call("read_file", args).then(bytes),
    readTextFile: (args) => call("read_text_file", args),
    readTextFileLines: (args) => call("read_text_file_lines", args),
    readTextFileLinesNext: (args) => call("read_text_file_lines_next", args),
    readDir: (args) => call("read_dir", args),
    stat: (args) => call("stat", args),
    exists: (args) => call("exists", args),
    mkdir: (args) => call("mkdir", args),
  });
})();
)JS";

// A ring in the accent colour on the page colour, drawn once into read-only data.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The centre of 32 pixels lies between 15 and 16. Doubling keeps it in whole numbers: x = 15
      // gives -1, x = 16 gives 1, x = 0 gives -31.
      int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled distances from the centre
      int d2 = dx * dx + dy * dy;
      // The limits are doubled too, so 18 and 26 stand for radii of 9 and 13 pixels. Pixel (16, 5)
      // has dx = 1 and dy = -21, so d2 = 442, which lies between 324 and 676 and is on the ring.
      bool ring = d2 >= 18 * 18 && d2 <= 26 * 26;
      bool dot = d2 <= 8 * 8;
      // Rows follow one another with four bytes a pixel: pixel (16, 5) starts at (5 * 32 + 16) * 4
      // = 704.
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      if (ring || dot) {
        p[0] = 0x7C, p[1] = 0x5C, p[2] = 0xFF, p[3] = 0xFF;
      } else {
        p[0] = 0x13, p[1] = 0x12, p[2] = 0x19, p[3] = 0xFF;
      }
    }
  return px;
}
constexpr auto ICON = make_icon();

}  // namespace

// The view points at static data, so it stays valid for the whole run and nobody frees it. It
// carries only the 4096 bytes; the 32 by 32 shape is not part of it.
std::span<const std::uint8_t> default_window_icon() { return ICON; }

std::vector<std::string> plugin_scripts() {
  // The core script must stay first: each other script returns without adding anything when the
  // object is not there yet. Among themselves the others do not depend on order.
  return {
      CORE_SCRIPT,
      plugin_script("deepLink", "deep-link", {{"getCurrent", "get_current"}}),
      plugin_script("dialog", "dialog",
                    {{"ask", "ask"},
                     {"confirm", "confirm"},
                     {"message", "message"},
                     {"open", "open"},
                     {"save", "save"}}),
      FS_SCRIPT,
      plugin_script("http", "http",
                    {{"fetch", "fetch"},
                     {"fetchSend", "fetch_send"},
                     {"fetchReadBody", "fetch_read_body"},
                     {"fetchCancel", "fetch_cancel"}}),
      LOG_SCRIPT,
      plugin_script("opener", "opener", {{"openUrl", "open_url"}, {"openPath", "open_path"}}),
      plugin_script("process", "process", {{"exit", "exit"}, {"restart", "restart"}}),
      plugin_script("updater", "updater", {{"check", "check"}}),
  };
}

}  // namespace veltrane::desktop
