"""End-to-end checks of the edge between the program and what its window shows: program events
reach only the built-in page; the window's top frame stays on the built-in origin, no request of
its for another site leaves, and only a link the user followed to an address the opener admits
goes to the system browser; a redirected load leaves the window working; no page script or other
frame gets at the command bridge."""
import contextlib
import importlib.util
import json
import pathlib
import socket
import subprocess
import threading

import pytest

from repo_conftest import built_part, wait_until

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


def _browser_shim(opened):
    """A prepare step: xdg-open on the program's PATH only writes down what it was asked to open."""
    def prepare(tmp, env):
        shim = tmp / "bin"
        shim.mkdir()
        (shim / "xdg-open").write_text(f'#!/bin/sh\necho "$@" >> {opened}\n')
        (shim / "xdg-open").chmod(0o755)
        env["PATH"] = f"{shim}:{env['PATH']}"
    return prepare


def _web_view_lines(program):
    return [r["msg"] for r in program.log_records() if r.get("sub") == "WBV"]


# Each step leaves the built-in page by another road; a link the test clicks is the user's own.
NAVIGATION_BODY = _harness.STEP + r"""
await window.__VELTRANE__.event.listen("deep-link://new-url", (e) => report("link", e.payload));
const link = document.createElement("a");
link.textContent = "a link";
link.style.cssText = "position:fixed;inset:0;display:block;z-index:99999;background:#fff";
document.body.appendChild(link);
const { api, other } = window.__SITES__;
await report("listening", null);
location.href = api + "/page/script?secret=1";            // 1: by script, to an admitted address
await step(1);
const meta = document.createElement("meta");               // 2: a refresh, to another site
meta.httpEquiv = "refresh";
meta.content = "0;url=" + other + "/page/meta?secret=2";
document.head.appendChild(meta);
await step(2);
meta.remove();
location.href = other + "/page/redirect?secret=3";         // 3: to a site that redirects
await step(3);
link.href = api + "/page/clicked?ref=app";                 // 4: the user clicks an admitted link
await report("armed", 4);
await step(4);
link.href = api + "/page/tab?ref=app";                     // 5: one that asks for a new window
link.target = "_blank";
await report("armed", 5);
await step(5);
link.href = other + "/page/elsewhere?ref=app";             // 6: and one the opener does not admit
link.target = "";
await report("armed", 6);
await step(6);
link.href = "http://localhost:9876/page/closed?ref=app";   // 7: an admitted host that would not answer
await report("armed", 7);
await step(7);
link.remove();
location.href = "about:blank";                             // 8: a document from nowhere
"""


def test_the_top_frame_stays_home_sends_nothing_away_and_hands_only_user_links_over(launch, display, tmp_path):
    opened = tmp_path / "opened.txt"
    with _harness.ForeignSite(page=FOREIGN_PAGE) as api, _harness.ForeignSite(
            page=FOREIGN_PAGE, routes={"/page/redirect": (302, {"Location": "/page/landed"}, b"")}) as other:
        # The first site is the product API, so the opener admits its addresses.
        program = launch(NAVIGATION_BODY, prepare=_browser_shim(opened),
                         extra_env={"VELTRANE_OVERRIDE_PRODUCT_API_BASE": api.base},
                         prelude=f"window.__SITES__ = {json.dumps({'api': api.base, 'other': other.base})};\n")
        program.wait_report("listening")

        def settled(path):
            """Until the step's address is refused or handed over; no request may leave meanwhile."""
            def seen():
                assert not api.requests and not other.requests, \
                    f"a top-frame request left: {api.requests} {other.requests}"
                return [line for line in _web_view_lines(program) if path in line and
                        ("refused a navigation" in line or "to the browser" in line)]
            return wait_until(seen, f"outcome of {path}", alive=program.proc, detail=program.output)

        for n, path in enumerate(["/page/script", "/page/meta", "/page/redirect"], start=1):
            assert "refused a navigation" in settled(path)[-1] and "not started by the user" in settled(path)[-1]
            _harness.tell_page_step(display, n)
        for n, path in ((4, "/page/clicked"), (5, "/page/tab"), (6, "/page/elsewhere"), (7, "/page/closed")):
            program.wait_report("armed", count=n - 3)
            _harness.click_window(display)
            settled(path)
            _harness.tell_page_step(display, n)
        # Only the user's clicks on admitted addresses reached the browser, query and all.
        handed_over = [api.base + "/page/clicked?ref=app", api.base + "/page/tab?ref=app",
                       "http://localhost:9876/page/closed?ref=app"]
        assert opened.read_text().split() == handed_over
        assert "to the browser" in settled("/page/clicked")[-1] and "to the browser" in settled("/page/tab")[-1]
        assert "refused a navigation" in settled("/page/elsewhere")[-1]

        # A document from nowhere (about:blank) does not keep the window off the built-in page:
        # it comes back and gets links, which no other document ever sees.
        program.wait_report("listening", count=2)
        link = "veltrane://auth/callback?code=one-time-secret"
        handed = subprocess.run([program.proc.args[0], link], env=program.env, capture_output=True, timeout=60)
        assert handed.returncode == 0, handed
        assert program.wait_report("link") == [link]
        assert not api.requests and not other.requests and not api.posts and not other.posts
        assert opened.read_text().split() == handed_over

        # The web view's own records (its load events among them) go through the logging
        # library under the web view's tag, with no query of any address.
        records = [r for r in program.log_records() if r.get("sub") == "WBV"]
        loads = [r for r in records if "webview: load event" in r["msg"]]
        assert any(r["lvl"] == "D" and r["msg"].endswith("for veltrane-app://localhost/index.html")
                   for r in loads), records
        assert all(r["lvl"] == "W" for r in records if "refused a navigation" in r["msg"]), records
        assert "secret" not in json.dumps(program.log_records()) and "ref=app" not in json.dumps(program.log_records())
        assert "load event" not in program.output()

        # The compiled rules are kept in the data folder, which no page reads, for this user alone.
        rules = pathlib.Path(program.env["XDG_DATA_HOME"]) / "com.veltrane.app" / "webview" / "content-rules"
        assert any(rules.iterdir()), rules
        assert all((p.stat().st_mode & 0o777) == 0o700 for p in (rules, rules.parent))


# A top-frame load that a foreign site redirects to a file, or back to the built-in origin, leaves
# a page that still runs, answers and gets links.
REDIRECT_BODY = _harness.STEP + r"""
await window.__VELTRANE__.event.listen("deep-link://new-url", (e) => report("link", e.payload));
await report("listening", null);
location.href = window.__SITE__ + "/to-file";
await step(1);
location.href = window.__SITE__ + "/to-home";
await step(2);
await report("after", await settle(window.__VELTRANE__.core.invoke("get_machine_id", {})));
"""


def test_a_redirected_top_frame_load_leaves_the_window_working(launch, display):
    routes = {"/to-file": (302, {"Location": "file:///etc/hostname"}, b""),
              "/to-home": (302, {"Location": "veltrane-app://localhost/index.html"}, b"")}
    with _harness.ForeignSite(routes=routes) as site:
        program = launch(REDIRECT_BODY, prelude=f"window.__SITE__ = {json.dumps(site.base)};\n")
        program.wait_report("listening")
        for n, path in ((1, "/to-file"), (2, "/to-home")):
            with contextlib.suppress(AssertionError):  # a bound only: the outcome is judged below
                wait_until(lambda: [line for line in _web_view_lines(program)
                                    if site.base + path in line and "refused" in line], f"refusal of {path}", 30)
            _harness.tell_page_step(display, n)
        assert program.wait_report("after") == {"ok": True, "value": _harness.expected_machine_id()}
        link = "veltrane://open/after-redirects"
        handed = subprocess.run([program.proc.args[0], link], env=program.env, capture_output=True, timeout=60)
        assert handed.returncode == 0, handed
        assert program.wait_report("link") == [link]
        assert site.requests == []
        assert len([r for r in program.reports() if r["kind"] == "listening"]) == 1  # never reloaded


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
// The origin with an empty path is the same origin: the page's commands still run.
history.pushState(null, "", "veltrane-app://localhost");
const bare = await settle(window.__VELTRANE__.core.invoke("get_machine_id", {}));
history.pushState(null, "", "/index.html");
await report("probe", { id: id, bare: bare, reachable: window.__PROBE__.reachable, nonces: nonces.length,
                        frameBridge: typeof inner.__VELTRANE_BRIDGE__, frameTries: frameTries });
"""


def test_no_page_script_or_other_frame_gets_at_the_command_bridge(launch):
    program = launch(PROBE_BODY, prelude=WRAP_PRELUDE)
    probe = program.wait_report("probe")
    machine_id = _harness.expected_machine_id()
    assert probe["id"] == {"ok": True, "value": machine_id}  # the page's own bridge still works
    assert probe["bare"] == {"ok": True, "value": machine_id}
    assert probe["reachable"] is False and probe["nonces"] == 0, probe
    assert probe["frameBridge"] == "undefined"
    assert probe["frameTries"], probe
    for attempt in probe["frameTries"]:
        assert machine_id not in json.dumps(attempt), f"a frame ran a command: {probe}"
        assert attempt["ok"] is False, probe


def _refused(program, *paths):
    """The navigation refusals logged for each of the paths, once every path has one."""
    lines = [line for line in _web_view_lines(program) if "refused a navigation" in line]
    found = {path: [line for line in lines if path in line] for path in paths}
    return found if all(found.values()) else None


# A scripted `<a download>` (no gesture) to another site, from the top frame and from a frame of
# the page's own origin: the address carries what the page holds.
DOWNLOAD_ROADS_BODY = r"""
const site = window.__SITE__;
const save = (doc, href) => {
  const a = doc.createElement("a");
  a.href = href;
  a.download = "notes.txt";
  doc.body.appendChild(a);
  a.click();
  a.remove();
};
for (let i = 1; i <= 5; i++) save(document, site + "/attach-top-" + i + "?q=page-secret-4711");
const frame = document.createElement("iframe");
frame.src = "/splash.html";
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
for (const doc of [document, frame.contentWindow.document])
  doc.addEventListener("securitypolicyviolation", (e) => report("violation", e.violatedDirective));
save(frame.contentWindow.document, site + "/attach-frame?q=page-secret-4711");
await report("saved", null);
"""


def test_a_scripted_download_to_another_site_sends_no_request_from_any_frame(launch):
    with _harness.ForeignSite() as site:
        program = launch(DOWNLOAD_ROADS_BODY, prelude=f"window.__SITE__ = {json.dumps(site.base)};\n")
        program.wait_report("saved")
        paths = [f"/attach-top-{i}" for i in range(1, 6)] + ["/attach-frame"]
        # Ends at the first request that leaves, or once every click was refused.
        wait_until(lambda: site.requests or _refused(program, *paths[:-1]), "refusal of the top frame's downloads", alive=program.proc, detail=program.output)
        # The frame's may be stopped by the page's own policy (its frame sources) before any decision.
        wait_until(lambda: site.requests or _refused(program, paths[-1]) or
               [r for r in program.reports() if r["kind"] == "violation"], "refusal of the frame's download", alive=program.proc, detail=program.output)
        assert site.requests == [], f"the page's data reached another site: {site.requests}"
        for path, lines in _refused(program, *paths[:-1]).items():
            assert all("not started by the user" in line for line in lines), lines
        assert "page-secret" not in json.dumps(program.log_records())
        assert program.proc.poll() is None


# Each load of the top frame ends on the built-in page, wherever it went: the page reports from
# every document it runs in, then takes the road the window's width names.
HOME_ROADS_BODY = r"""
const start = window.innerWidth;
await report("home", { href: location.href, id: await settle(window.__VELTRANE__.core.invoke("get_machine_id", {})) });
await until(() => window.innerWidth !== start && window.innerWidth > 1000 && window.innerWidth < 1010);
const roads = {
  1: () => { history.pushState({}, "", "veltrane-app://localhost"); location.reload(); },
  2: () => { location.href = "veltrane-app://localhost?from=page"; },
  3: () => { location.href = "veltrane-app://localhost#from-page"; },
  4: () => { location.href = "/no-such-page"; },
  5: () => { location.href = document.querySelector('link[rel="stylesheet"]').href; },
  6: () => { location.href = "/splash.html"; },
  7: () => { location.href = "/wireframe-logo.html"; },
};
roads[window.innerWidth - 1000]();
"""


ROADS = {1: "reload after a pushState to the bare origin", 2: "the origin with only a query",
         3: "the origin with only a fragment", 4: "a path with no asset", 5: "an asset that is no page",
         6: "the splash page", 7: "the logo page"}


@pytest.mark.parametrize("road", list(ROADS), ids=list(ROADS.values()))
def test_every_top_frame_load_of_the_built_in_origin_ends_on_a_working_page(launch, display, road):
    program = launch(HOME_ROADS_BODY)
    first = program.wait_report("home")
    assert first == {"href": "veltrane-app://localhost/index.html",
                     "id": {"ok": True, "value": _harness.expected_machine_id()}}
    _harness.tell_page_step(display, road)
    # The start page again, its start-up scripts and the command bridge at work.
    assert program.wait_report("home", count=2) == first
    assert program.proc.poll() is None


# A top-frame load to another site by script, and a scripted download, with the web engine's
# content rules missing: nothing leaves, and the missing rules are in the log.
NO_RULES_BODY = _harness.STEP + r"""
const site = window.__SITE__;
location.href = site + "/b/script?secret=42";
await step(1);
const a = document.createElement("a");
a.href = site + "/b/download?secret=43";
a.download = "notes.txt";
document.body.appendChild(a);
a.click();
await report("clicked", null);
"""


def test_without_stored_content_rules_no_request_leaves_and_the_failure_is_logged(launch, display):
    def prepare(tmp, env):
        # The folder the rules are stored in cannot be made.
        app_data = tmp / "data" / "com.veltrane.app"
        app_data.mkdir(parents=True)
        (app_data / "webview").write_text("not a folder\n")

    with _harness.ForeignSite() as site:
        program = launch(NO_RULES_BODY, prepare=prepare, prelude=f"window.__SITE__ = {json.dumps(site.base)};\n")
        program.wait_report("ready")
        wait_until(lambda: site.requests or _refused(program, "/b/script"), "refusal of the script's load", alive=program.proc, detail=program.output)
        _harness.tell_page_step(display, 1)
        program.wait_report("clicked")
        wait_until(lambda: site.requests or _refused(program, "/b/download"), "refusal of the download", alive=program.proc, detail=program.output)
        assert site.requests == [], f"a request left: {site.requests}"
        failures = [r for r in program.log_records()
                    if r.get("sub") == "WBV" and r.get("lvl") == "E" and "content rules" in r["msg"]]
        assert failures, program.log_records()
        assert "secret" not in json.dumps(program.log_records())


# A navigation soon after the user's click (a timer, a promise's continuation) is the user's, as
# the web engine's own user-activation rule has it; the refusal at the navigation decision keeps
# that, and the opener still bounds the address.
TIMER_BODY = r"""
const { api, other } = window.__SITES__;
const cover = document.createElement("div");
cover.style.cssText = "position:fixed;inset:0;z-index:99999;background:#fff";
let clicks = 0;
cover.addEventListener("click", () => {
  clicks += 1;
  const to = clicks === 1 ? api + "/page/timer?ref=app" : other + "/page/timer-elsewhere?ref=app";
  // Later than the click's own handler, well within the engine's second.
  Promise.resolve().then(() => setTimeout(() => { location.href = to; }, 50));
});
document.body.appendChild(cover);
await report("armed", null);
"""


def test_a_navigation_soon_after_a_click_is_the_users_and_goes_to_the_browser(launch, display, tmp_path):
    opened = tmp_path / "opened.txt"
    with _harness.ForeignSite() as api, _harness.ForeignSite() as other:
        program = launch(TIMER_BODY, prepare=_browser_shim(opened),
                         extra_env={"VELTRANE_OVERRIDE_PRODUCT_API_BASE": api.base},
                         prelude=f"window.__SITES__ = {json.dumps({'api': api.base, 'other': other.base})};\n")
        program.wait_report("armed")
        _harness.click_window(display)
        wait_until(lambda: opened.exists() and opened.read_text().split(), "the hand-over", alive=program.proc, detail=program.output)
        _harness.click_window(display)
        lines = wait_until(lambda: [line for line in _web_view_lines(program)
                                if "/page/timer-elsewhere" in line and "refused a navigation" in line],
                       "the refusal", alive=program.proc, detail=program.output)
        assert "outside what the opener admits" in lines[-1]
        assert opened.read_text().split() == [api.base + "/page/timer?ref=app"]
        assert not api.requests and not other.requests


class CountingListener:
    """A TCP listener on 127.0.0.1 that counts the connections it accepts (a bare connection, a
    TLS hello and a request alike) and answers an HTTP request with an empty 204."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections, self.requests, self.lock = 0, [], threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                head = conn.recv(4096)
            except OSError:
                return
            if head[:1].isalpha():
                with self.lock:
                    self.requests.append(head.split(b"\r\n", 1)[0].decode(errors="replace"))
                conn.sendall(b"HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                             b"Content-Length: 0\r\nConnection: close\r\n\r\n")

    def close(self):
        self.sock.close()


@pytest.fixture
def lookup_probe(build_dir):
    return built_part(pathlib.Path(build_dir) / "desktop" / "name_lookup_probe.so",
                      "the name lookup probe")


def _launch_probed(launch, body, lookup_probe, lookups, probe, service):
    """The program with the page's body, the service on `service`'s port, a `probe` port the page
    knows of, and every name lookup of the program's processes written to `lookups`."""
    return launch(body, extra_env={
        "VELTRANE_OVERRIDE_SERVICE_PORT": str(service.port),
        "LD_PRELOAD": str(lookup_probe), "NAME_LOOKUP_PROBE_FILE": str(lookups)},
        prelude=f"window.__PORTS__ = {json.dumps({'probe': probe.port, 'service': service.port})};\n")


# Resource hints and speculative loads of every kind the page can add, to a port of the test's
# own (by address, as localhost, over https) and to host names of the page's choosing; then the
# same to the service's port, which the page may reach.
HINTS_BODY = r"""
const { probe, service } = window.__PORTS__;
const hint = (rel, href, extra) => {
  const link = Object.assign(document.createElement("link"), { rel: rel, href: href }, extra || {});
  document.head.appendChild(link);
};
const roads = [
  ["preconnect", "http://127.0.0.1:" + probe], ["preconnect", "http://localhost:" + probe],
  ["preconnect", "https://127.0.0.1:" + probe], ["preconnect", "https://localhost:" + probe],
  ["preconnect", "https://preconnect-4711.invalid:" + probe], ["preconnect", "http://[::1]:" + probe],
  ["dns-prefetch", "//dns-4711.invalid"], ["dns-prefetch", "http://127.0.0.1:" + probe],
  ["prefetch", "http://127.0.0.1:" + probe + "/prefetch"], ["prefetch", "http://prefetch-4711.invalid/x"],
  ["prerender", "http://localhost:" + probe + "/prerender"], ["prerender", "http://prerender-4711.invalid/"],
  ["preload", "http://127.0.0.1:" + probe + "/preload.js", { as: "script" }],
  ["preload", "http://localhost:" + probe + "/preload.json", { as: "fetch", crossOrigin: "anonymous" }],
  ["preload", "https://preload-4711.invalid/font.woff2", { as: "font", crossOrigin: "anonymous" }],
  ["modulepreload", "http://127.0.0.1:" + probe + "/module.js"],
];
for (const [rel, href, extra] of roads) hint(rel, href, extra);
hint("preconnect", "http://127.0.0.1:" + service);
hint("preconnect", "http://localhost:" + service);
const direct = await settle(fetch("http://127.0.0.1:" + service + "/after-hints", { mode: "no-cors" }));
await report("hinted", { fetched: direct.ok, id: await settle(window.__VELTRANE__.core.invoke("get_machine_id", {})) });
"""


def test_no_resource_hint_or_speculative_load_connects_or_looks_up_outside_the_admitted_hosts(
        launch, lookup_probe, tmp_path):
    probe, service = CountingListener(), CountingListener()
    lookups = tmp_path / "lookups.txt"
    try:
        program = _launch_probed(launch, HINTS_BODY, lookup_probe, lookups, probe, service)
        hinted = program.wait_report("hinted")
        # The service's port is reached directly, hints and all, and the page's commands run.
        assert hinted == {"fetched": True, "id": {"ok": True, "value": _harness.expected_machine_id()}}
        # The engine opens no connection ahead of use, to any host: only the fetch reaches the port.
        wait_until(lambda: service.requests, "the service port's request", alive=program.proc, detail=program.output)
        assert service.requests[-1].startswith("GET /after-hints"), service.requests
        assert probe.connections == 0, f"{probe.connections} connections from hints: {probe.requests}"
        named = [line for line in (lookups.read_text().split() if lookups.exists() else []) if "4711" in line]
        assert named == [], f"the page's host names were looked up: {named}"
    finally:
        probe.close()
        service.close()


def _bind_listener(port):
    """A CountingListener on 127.0.0.1:port, or nothing where this user may not bind the port."""
    try:
        return CountingListener(port)
    except OSError:
        return None


# Hints that name hosts of the page's own choosing: below the command channel's host (on the
# test's port), below hosts the policy admits, below no admitted host at all, and anchors the
# page turns prefetching on for; in three rounds, the later ones well after the page's first
# second, when the engine's own prefetching had made up its mind. Then the command channel's host
# at the one port its policy admits, by fetch.
PAGE_NAMED_HOSTS_BODY = r"""
const { probe, service } = window.__PORTS__;
const hint = (rel, href) => document.head.appendChild(Object.assign(document.createElement("link"), { rel: rel, href: href }));
document.head.appendChild(Object.assign(document.createElement("meta"), { httpEquiv: "x-dns-prefetch-control", content: "on" }));
const round = (n) => {
  for (const rel of ["dns-prefetch", "preconnect"]) {
    hint(rel, "https://r" + n + "-" + rel + "-4711.example.org/");
    hint(rel, "https://secret" + n + "-" + rel + "-4711.js.stripe.com/");
    hint(rel, "https://secret" + n + "-" + rel + "-4711.fonts.googleapis.com/");
    hint(rel, "https://data-" + n + "-" + rel + "-4711.ipc.localhost:" + probe + "/");
    hint(rel, "http://ipc.localhost:" + probe + "/");
    hint(rel, "http://r" + n + "-" + rel + "-4711.localhost:" + probe + "/");
  }
  document.body.appendChild(Object.assign(document.createElement("a"), { href: "http://r" + n + "-anchor-4711.example.org/", textContent: "a" }));
};
const later = () => new Promise((r) => setTimeout(r, 1500));
round(0);
await later();
round(1);
await later();
round(2);
const ipc = await settle(fetch("http://ipc.localhost/probe-4711", { mode: "no-cors" }));
const direct = await settle(fetch("http://127.0.0.1:" + service + "/after-hints", { mode: "no-cors" }));
await report("hinted", { ipc: ipc.ok, service: direct.ok });
"""


def test_no_name_the_page_chooses_is_looked_up_and_the_command_channel_host_reaches_nothing(
        launch, lookup_probe, tmp_path):
    probe, service, port80 = CountingListener(), CountingListener(), _bind_listener(80)
    lookups = tmp_path / "lookups.txt"
    try:
        program = _launch_probed(launch, PAGE_NAMED_HOSTS_BODY, lookup_probe, lookups, probe, service)
        hinted = program.wait_report("hinted")
        wait_until(lambda: service.requests, "the service port's request", alive=program.proc, detail=program.output)
        named = sorted({line for line in (lookups.read_text().split() if lookups.exists() else []) if "4711" in line})
        assert named == [], f"{len(named)} of the page's host names were looked up: {named}"
        assert probe.connections == 0, f"{probe.connections} connections from hints: {probe.requests}"
        if port80:
            assert port80.connections == 0, f"the command channel's host reached port 80: {port80.requests}"
        assert hinted == {"ipc": False, "service": True}
        refusals = wait_until(lambda: [line for line in _web_view_lines(program)
                                       if "refused a connection of the web engine to" in line], "the refusal",
                              alive=program.proc, detail=program.output)
        assert any("ipc.localhost:80" in line for line in refusals), refusals
    finally:
        for listener in (probe, service, port80):
            if listener:
                listener.close()
