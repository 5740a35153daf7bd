"""End-to-end checks of the edge between the program and what its window shows: program events
reach only the built-in page, the window's top frame stays on the built-in origin (a web link
goes to the system browser), and no page script or other frame gets at the command bridge."""
import http.server
import json
import pathlib
import subprocess
import threading
import time

import importlib.util

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)

# A page that poses as the built-in one: it defines the bridge's global, so an event run in
# whatever document the view shows would land here and be sent home.
FOREIGN_PAGE = b"""<!doctype html><html><body><script>
window.__VELTRANE_BRIDGE__ = { dispatch: function (event, payload) {
  fetch("/caught", { method: "POST", body: JSON.stringify([event, payload]) });
} };
fetch("/loaded", { method: "POST", body: "{}" });
</script></body></html>"""


class _Foreign(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.posts = []
        self.gets = []
        outer = self

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.gets.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def do_POST(self):
                outer.posts.append((self.path, self.rfile.read(int(self.headers["Content-Length"])).decode()))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Page)


def _until(check, what, program, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if (found := check()):
            return found
        assert program.proc.poll() is None, f"program ended before {what}:\n{program.output()}"
        time.sleep(0.05)
    raise AssertionError(f"no {what} within {timeout}s:\n{program.output()}")


NAVIGATION_BODY = r"""
await window.__VELTRANE__.event.listen("deep-link://new-url", (e) => report("link", e.payload));
await report("listening", null);
// The first load only: the test widens the window before the page comes back.
if (window.innerWidth !== 1234) {
  location.href = window.__FOREIGN__;
  await until(() => window.innerWidth === 1234);
  location.href = "about:blank";
}
"""


def test_events_stay_with_the_built_in_page_and_web_links_go_to_the_browser(launch, display, tmp_path):
    server = _Foreign()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/welcome.html?ref=app"
    opened = tmp_path / "opened.txt"

    def prepare(tmp, env):
        shim = tmp / "bin"
        shim.mkdir()
        (shim / "xdg-open").write_text(f'#!/bin/sh\necho "$@" >> {opened}\n')
        (shim / "xdg-open").chmod(0o755)
        env["PATH"] = f"{shim}:{env['PATH']}"

    try:
        program = launch(NAVIGATION_BODY, prepare=prepare, prelude=f"window.__FOREIGN__ = {json.dumps(url)};\n")
        program.wait_report("listening")
        # Either the foreign page came up in the window or the browser was asked to show it.
        _until(lambda: opened.exists() or ("/loaded", "{}") in server.posts, "navigation outcome", program)

        link = "veltrane://auth/callback?code=one-time-secret"
        handed = subprocess.run([program.proc.args[0], link], env=program.env, capture_output=True, timeout=60)
        assert handed.returncode == 0, handed
        _until(lambda: [p for p in server.posts if p[0] == "/caught"]
               or [r for r in program.reports() if r["kind"] == "link"], "delivered link", program)
        assert not [p for p in server.posts if p[0] == "/caught"], f"the foreign page got the link: {server.posts}"
        assert program.wait_report("link") == [link]
        assert ("/loaded", "{}") not in server.posts  # the foreign page never ran in the window
        assert opened.read_text().split() == [url]

        # A navigation that brings no document from anywhere (about:blank) does not keep the
        # window off the built-in page either: the page comes back and still gets links.
        _harness.tell_page_to_go_on(display)
        program.wait_report("listening", count=2)
        handed = subprocess.run([program.proc.args[0], "veltrane://open/again"], env=program.env,
                                capture_output=True, timeout=60)
        assert handed.returncode == 0, handed
        assert program.wait_report("link", count=2) == ["veltrane://open/again"]
        assert not [p for p in server.posts if p[0] == "/caught"]

        # The web view's own records (its load events among them) go through the logging
        # library under the web view's tag, at debug level, with no query of any address.
        records = [r for r in program.log_records() if r.get("sub") == "WBV"]
        loads = [r for r in records if "webview: load event" in r["msg"]]
        assert any(r["lvl"] == "D" and r["msg"].endswith("for veltrane-app://localhost/index.html")
                   for r in loads), records
        assert any(url.split("?")[0] in r["msg"] for r in records), records
        assert "ref=app" not in json.dumps(program.log_records())
        assert "load event" not in program.output()
    finally:
        server.shutdown()
        server.server_close()


# Runs at document start, before the page's first command: whatever the bridge posts through a
# handler this script can reach, it sees.
WRAP_PRELUDE = r"""
window.__PROBE__ = { seen: [] };
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veltrane;
  window.__PROBE__.reachable = !!handler;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = function (message) {
    window.__PROBE__.seen.push(JSON.parse(JSON.stringify(message)));
    return post(message);
  };
})();
"""

PROBE_BODY = r"""
const id = await settle(window.__VELTRANE__.core.invoke("get_machine_id", {}));
const nonces = window.__PROBE__.seen.map((m) => m && m.nonce).filter((n) => typeof n === "string");
// A frame of the page's own origin, but not the top frame, holding whatever nonce was seen.
const frame = document.createElement("iframe");
frame.src = "/splash.html";
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
const inner = frame.contentWindow;
const innerHandler = inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.veltrane;
const frameTries = [];
for (const nonce of nonces.concat(["guess"])) {
  frameTries.push(innerHandler
    ? await settle(innerHandler.postMessage({ cmd: "get_machine_id", args: {}, nonce: nonce }))
    : { ok: false, error: "no handler in the frame" });
}
await report("probe", { id: id, reachable: window.__PROBE__.reachable, nonces: nonces.length,
                        frameBridge: typeof inner.__VELTRANE_BRIDGE__, frameTries: frameTries });
"""


def test_no_page_script_or_other_frame_gets_at_the_command_bridge(launch):
    program = launch(PROBE_BODY, prelude=WRAP_PRELUDE)
    probe = program.wait_report("probe")
    machine_id = _harness.expected_machine_id()
    assert probe["id"] == {"ok": True, "value": machine_id}  # the page's own bridge still works
    assert probe["reachable"] is False and probe["nonces"] == 0, probe
    assert probe["frameBridge"] == "undefined"
    assert probe["frameTries"], probe
    for attempt in probe["frameTries"]:
        assert machine_id not in json.dumps(attempt), f"a frame ran a command: {probe}"
        assert attempt["ok"] is False, probe
