"""The page's plug-in commands, called from the built-in page under Xvfb: each allowed command
answers, the access list and the scopes refuse with their texts, the HTTP plug-in reaches only
the scoped URLs (and follows no redirect out of them), and no path leads the page to the token
file. A test-build seam answers the dialogs; a PATH shim stands in for the system opener."""
import base64
import contextlib
import ctypes
import http.server
import json
import os
import socket
import threading
import time

import pytest

from repo_conftest import QuietHTTPServer

BODY = r"""
const api = window.__VELTRANE__;
const out = {};
const P = window.__PLUGIN_TEST__;
const call = async (name, plugin, cmd, args) => { out[name] = await settle(api.core.plugin(plugin, cmd, args || {})); return out[name]; };
const raw = async (name, full, args) => { out[name] = await settle(api.core.invoke(full, args || {})); };

await call("log", "log", "log", { level: "info", message: "plugin test" });
await call("event emit", "event", "emit", { event: "plugin-test:ping", payload: { n: 1 } });
await call("event emit_to", "event", "emit_to", { target: { kind: "Window", label: "main" }, event: "x", payload: null });
await call("event listen", "event", "listen", { event: "plugin-test:ping" });
await call("event unlisten", "event", "unlisten", { event: "plugin-test:ping", eventId: 1 });
await call("event bad name", "event", "emit", { event: "no spaces" });
await call("deep-link get_current", "deep-link", "get_current");

for (const cmd of ["bundle_type", "identifier", "name", "version", "framework_version"]) await call("app " + cmd, "app", cmd);
await call("path resolve_directory", "path", "resolve_directory", { directory: "Download", path: "x.txt" });
await call("path join", "path", "join", { paths: ["/a", "b", "../c"] });
await call("path normalize", "path", "normalize", { path: "/a/./b/../c/" });
await call("path resolve", "path", "resolve", { paths: ["/a", "b"] });
await call("path basename", "path", "basename", { path: "/a/b.txt", ext: ".txt" });
await call("path dirname", "path", "dirname", { path: "/a/b.txt" });
await call("path extname", "path", "extname", { path: "/a/b.txt" });
await call("path is_absolute", "path", "is_absolute", { path: "a/b" });
for (const cmd of ["title", "inner_size", "outer_position", "is_visible", "scale_factor", "theme", "is_maximized",
                   "get_all_windows", "available_monitors", "primary_monitor", "current_monitor", "cursor_position"])
  await call("window " + cmd, "window", cmd);
await call("window monitor_from_point", "window", "monitor_from_point", { x: 1, y: 1 });
for (const cmd of ["get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"])
  await call("webview " + cmd, "webview", cmd);
await call("webview devtools closed", "webview", "internal_toggle_devtools");

// The file system: the download folder, then what the dialog picked, never the token file.
await call("fs read before pick", "fs", "read_text_file", { path: P.picked });
await call("dialog message", "dialog", "message", { message: "hello" });
await call("dialog ask", "dialog", "ask", { message: "sure?" });
await call("dialog confirm", "dialog", "confirm", { message: "ok?" });
await call("dialog open", "dialog", "open", { multiple: false });
await call("dialog save", "dialog", "save", {});
await call("fs read after pick", "fs", "read_text_file", { path: P.picked });
await call("fs other home file", "fs", "read_text_file", { path: P.other });
await call("fs read_text_file", "fs", "read_text_file", { path: P.downloads + "/a.txt" });
out["fs readFile bytes"] = await settle(api.fs.readFile({ path: P.downloads + "/a.txt" }).then((b) => Array.from(b)));
await call("fs read_file", "fs", "read_file", { path: P.downloads + "/a.txt" });
await call("fs read_dir", "fs", "read_dir", { path: P.downloads });
await call("fs exists", "fs", "exists", { path: P.downloads + "/a.txt" });
await call("fs stat", "fs", "stat", { path: P.downloads + "/a.txt" });
await call("fs mkdir", "fs", "mkdir", { path: P.downloads + "/made/deeper", options: { recursive: true } });
const lines = await call("fs read_text_file_lines", "fs", "read_text_file_lines", { path: P.downloads + "/a.txt" });
await call("fs lines next 1", "fs", "read_text_file_lines_next", { rid: lines.value });
await call("fs lines next 2", "fs", "read_text_file_lines_next", { rid: lines.value });
await call("fs lines next 3", "fs", "read_text_file_lines_next", { rid: lines.value });
for (const [i, path] of P.tokenPaths.entries()) {
  await call("token read " + i, "fs", "read_text_file", { path: path });
  await call("token file " + i, "fs", "read_file", { path: path });
  await call("token exists " + i, "fs", "exists", { path: path });
}
await call("token dir listing", "fs", "read_dir", { path: P.tokenDir });
await call("fs write_file", "fs", "write_file", { path: P.downloads + "/w.txt", data: [1] });

// The opener.
await call("opener open_url", "opener", "open_url", { url: P.openUrl });
await call("opener open_url out", "opener", "open_url", { url: "https://evil.test/" });
await call("opener open_url out with", "opener", "open_url", { url: "https://evil.test/", with: "firefox" });
await call("opener open_path with python", "opener", "open_path", { path: P.downloads, with: "python3" });
await call("opener open_path", "opener", "open_path", { path: P.downloads });
await call("opener open_path out", "opener", "open_path", { path: P.other });
await call("opener reveal", "opener", "reveal_item_in_dir", { path: P.downloads });

// HTTP: inside the scope, outside it, and a redirect that points outside.
const fetchOnce = async (name, url, extra) => {
  const rid = await call(name + " fetch", "http", "fetch", Object.assign({ url: url, method: "GET" }, extra || {}));
  if (!rid.ok) return;
  const sent = await call(name + " send", "http", "fetch_send", { rid: rid.value });
  if (sent.ok) await call(name + " body", "http", "fetch_read_body", { rid: rid.value });
};
await fetchOnce("local", P.localUrl + "/hello", { headers: [["x-test", "1"]] });
await fetchOnce("api", P.apiBase + "/deep/path?x=1");
await fetchOnce("redirect", P.apiBase + "/redirect");
await fetchOnce("api host other path", P.apiRoot + "/elsewhere");
await fetchOnce("escaped dot", P.apiBase + "/%2e%2e/elsewhere");
await fetchOnce("credentials", P.apiBase.replace("http://", "http://user:pw@") + "/x");
await fetchOnce("port 8744", "http://localhost:8744/");
await fetchOnce("other host", "http://192.0.2.1:8742/");
const cancelled = await call("cancel fetch", "http", "fetch", { url: P.localUrl + "/slow" });
await call("cancel", "http", "fetch_cancel", { rid: cancelled.value });
await call("cancel send", "http", "fetch_send", { rid: cancelled.value });

// The access list.
await raw("acl write_file", "plugin:fs|write_file", { path: "/tmp/x" });
await raw("acl set_title", "plugin:window|set_title", { value: "x" });
await raw("acl updater", "plugin:updater|check");
await raw("acl process", "plugin:process|restart");
await raw("acl posthog", "plugin:posthog|capture");
await raw("acl unknown plug-in", "plugin:shell|execute");
await raw("acl case", "plugin:FS|read_file", { path: P.downloads + "/a.txt" });
await raw("acl deep-link register", "plugin:deep-link|register");
await report("plugins", out);
"""


class _Peer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append(self.path)
        if self.path.endswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", self.server.redirect_to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"path": self.path, "x-test": self.headers.get("x-test")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _server(port):
    server = QuietHTTPServer(("127.0.0.1", port), _Peer)
    server.seen, server.redirect_to = [], ""
    return server


@contextlib.contextmanager
def _serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def _scoped_local_server():
    """A peer on one of the fixed local ports of the HTTP scope that nothing else holds now."""
    for port in (9876, 3000, 8742, 8743):
        try:
            return _server(port)
        except OSError:
            continue
    pytest.skip("every local port of the HTTP scope is taken on this machine")


def test_page_reaches_exactly_what_the_access_list_and_scopes_grant(launch, tmp_path, free_port):
    with _serve(_scoped_local_server()) as local, _serve(_server(free_port())) as api, \
            _serve(_server(free_port())) as outside:
        local_port = local.server_port
        api_root = f"http://127.0.0.1:{api.server_port}"
        api.redirect_to = f"http://127.0.0.1:{outside.server_port}/stolen"
        home = tmp_path / "home"
        downloads = home / "Downloads"
        # Where the program keeps the token file: its data folder (VELTRANE_DATA_DIR).
        token_dir = tmp_path / "data" / "com.veltrane.app"
        token = token_dir / "auth_tokens.json"
        places = {
            "downloads": str(downloads), "picked": str(home / "picked.txt"), "other": str(home / "other.txt"),
            "tokenDir": str(token_dir),
            # The token file by every road: straight, through `..`, through links in the
            # download folder, with dot and doubled separators.
            "tokenPaths": [str(token), str(downloads) + "/../../data/com.veltrane.app/auth_tokens.json",
                           str(downloads / "tokens-link" / "auth_tokens.json"), str(downloads / "file-link.json"),
                           str(token_dir) + "/./auth_tokens.json", str(token_dir) + "//auth_tokens.json"],
            "openUrl": api_root + "/api/docs", "localUrl": f"http://127.0.0.1:{local_port}",
            "apiBase": api_root + "/api", "apiRoot": api_root,
        }

        def prepare(tmp, env):
            (downloads / "sub").mkdir(parents=True)
            (downloads / "a.txt").write_text("first\nsecond\n")
            (home / "picked.txt").write_text("picked by the user")
            (home / "other.txt").write_text("not picked")
            token_dir.mkdir(parents=True)
            token.write_text('{"access_token":"SECRET"}')
            os.symlink(token_dir, downloads / "tokens-link")
            os.symlink(token, downloads / "file-link.json")
            shim = tmp / "bin"
            shim.mkdir()
            (shim / "xdg-open").write_text(f'#!/bin/sh\necho "$@" >> {tmp}/opened.txt\n')
            (shim / "xdg-open").chmod(0o755)
            env["PATH"] = f"{shim}:{env['PATH']}"
            env["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = api_root + "/api"
            env["VELTRANE_OVERRIDE_TEST_DIALOG_ANSWER"] = str(home / "picked.txt")

        program = launch(BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        r = program.wait_report("plugins", timeout=180)

    def ok(name):
        assert r[name]["ok"], (name, r[name])
        return r[name].get("value")

    def refused(name, text):
        assert r[name] == {"ok": False, "error": text}, (name, r[name])

    assert ok("log") is None and ok("event emit") is None and ok("event emit_to") is None
    assert isinstance(ok("event listen"), int) and ok("event unlisten") is None
    assert "Event name must include only" in r["event bad name"]["error"]
    assert ok("deep-link get_current") is None
    assert ok("app name") == "Veltrane" and ok("app identifier") == "com.veltrane.app"
    assert ok("app version") and ok("app framework_version").count(".") == 2
    assert ok("app bundle_type") is None
    assert ok("path resolve_directory") == str(downloads / "x.txt")
    assert ok("path join") == "/a/c" and ok("path normalize") == "/a/c/" and ok("path resolve") == "/a/b"
    assert ok("path basename") == "b" and ok("path dirname") == "/a" and ok("path extname") == "txt"
    assert ok("path is_absolute") is False
    assert ok("window title") == "Veltrane" and ok("window is_visible") is True
    assert ok("window inner_size")["width"] > 0 and ok("window get_all_windows") == ["main"]
    assert ok("window scale_factor") >= 1 and ok("window theme") in ("light", "dark")
    assert ok("window available_monitors") and ok("window primary_monitor")["size"]["width"] > 0
    assert ok("webview get_all_webviews") == [{"label": "main", "windowLabel": "main"}]
    assert ok("webview webview_position") == {"x": 0, "y": 0}
    assert ok("webview webview_size") == ok("window inner_size")
    assert ok("webview internal_toggle_devtools") is None and ok("webview devtools closed") is None
    for name in ("window outer_position", "window is_maximized", "window current_monitor",
                 "window cursor_position", "window monitor_from_point"):
        ok(name)

    refused("fs read before pick", f"forbidden path: {places['picked']}")
    assert ok("dialog message") is True and ok("dialog ask") is True and ok("dialog confirm") is True
    assert ok("dialog open") == places["picked"] and ok("dialog save") == places["picked"]
    assert ok("fs read after pick") == "picked by the user"
    refused("fs other home file", f"forbidden path: {places['other']}")
    assert ok("fs read_text_file") == "first\nsecond\n"
    assert ok("fs readFile bytes") == list(b"first\nsecond\n")
    assert base64.b64decode(ok("fs read_file")) == b"first\nsecond\n"
    names = {e["name"]: e for e in ok("fs read_dir")}
    assert names["sub"]["isDirectory"] and names["a.txt"]["isFile"] and names["tokens-link"]["isSymlink"]
    assert ok("fs exists") is True and ok("fs stat")["size"] == 13 and ok("fs stat")["isFile"]
    assert ok("fs mkdir") is None and (downloads / "made" / "deeper").is_dir()
    assert ok("fs lines next 1") == {"line": "first", "done": False}
    assert ok("fs lines next 2") == {"line": "second", "done": False}
    assert ok("fs lines next 3") == {"line": None, "done": True}
    for i, path in enumerate(places["tokenPaths"]):
        for kind in ("token read", "token file", "token exists"):
            refused(f"{kind} {i}", f"forbidden path: {path}")
    refused("token dir listing", f"forbidden path: {places['tokenDir']}")
    assert "SECRET" not in json.dumps(r)
    refused("fs write_file", "Command plugin:fs|write_file not allowed by ACL")

    assert ok("opener open_url") is None and ok("opener open_path") is None
    refused("opener open_url out", "Not allowed to open url https://evil.test/")
    refused("opener open_url out with", "Not allowed to open url https://evil.test/ with firefox")
    refused("opener open_path out", f"Not allowed to open path {places['other']}")
    # Naming the program is for browsers and file managers, not for running a download.
    refused("opener open_path with python", f"Not allowed to open path {places['downloads']} with python3")
    refused("opener reveal", "Command plugin:opener|reveal_item_in_dir not allowed by ACL")
    opened = (tmp_path / "opened.txt")
    for _ in range(200):
        if opened.exists() and len(opened.read_text().splitlines()) >= 2:
            break
        threading.Event().wait(0.05)
    assert sorted(opened.read_text().splitlines()) == sorted([places["openUrl"], str(downloads)])

    assert ok("local send")["status"] == 200
    assert json.loads(base64.b64decode(ok("local body"))) == {"path": "/hello", "x-test": "1"}
    assert ok("api send")["status"] == 200 and ok("api send")["url"] == api_root + "/api/deep/path?x=1"
    assert ok("redirect send")["status"] == 302
    assert outside.seen == []  # the redirect was handed to the page, not followed
    for name, url in (("api host other path", api_root + "/elsewhere"),
                      ("escaped dot", api_root + "/api/%2e%2e/elsewhere"),
                      ("credentials", api_root.replace("http://", "http://user:pw@") + "/api/x"),
                      ("port 8744", "http://localhost:8744/"), ("other host", "http://192.0.2.1:8742/")):
        refused(name + " fetch", f"url not allowed on the configured scope: {url}")
    assert "/elsewhere" not in api.seen and "/stolen" not in outside.seen
    assert ok("cancel") is None
    refused("cancel send", "Request cancelled")
    assert "/slow" not in local.seen

    for name, command in (("acl write_file", "plugin:fs|write_file"), ("acl set_title", "plugin:window|set_title"),
                          ("acl updater", "plugin:updater|check"), ("acl process", "plugin:process|restart"),
                          ("acl posthog", "plugin:posthog|capture"), ("acl unknown plug-in", "plugin:shell|execute"),
                          ("acl case", "plugin:FS|read_file"),
                          ("acl deep-link register", "plugin:deep-link|register")):
        refused(name, f"Command {command} not allowed by ACL")


FILES_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = {};
const fs = (cmd, args) => settle(api.core.plugin("fs", cmd, args));
const call = async (name, cmd, args) => { out[name] = await fs(cmd, args); return out[name]; };

// The user picks the folder that holds the program's data folder: only the deny rule keeps
// the token file out now.
await call("pick", "read_dir", { path: P.root });
out["dialog"] = await settle(api.core.plugin("dialog", "open", { directory: true }));
for (const [i, path] of P.tokenPaths.entries()) {
  for (const cmd of ["read_text_file", "read_file", "read_text_file_lines", "exists", "stat"])
    await call(`token ${cmd} ${i}`, cmd, { path: path });
}
await call("token dir listing", "read_dir", { path: P.dataDir });
await call("picked tree other file", "read_text_file", { path: P.root + "/note.txt" });
// A hard link to the token file, inside the download folder.
for (const cmd of ["read_text_file", "read_file", "read_text_file_lines", "stat"])
  await call("hard link " + cmd, cmd, { path: P.downloads + "/hard.json" });

// A folder of the download path swapped for a link to the data folder while reads run.
const tally = {};
const count = (kind) => { tally[kind] = (tally[kind] || 0) + 1; };
const kindOf = (r) => r.ok ? (String(r.value).includes("SECRET") ? "secret" : "decoy")
                           : (String(r.error).startsWith("forbidden path:") ? "forbidden" : "error: " + r.error);
await call("race start", "mkdir", { path: P.downloads + "/start-race" });
for (let round = 0; round < P.raceRounds; ++round) {
  const batch = [];
  for (let k = 0; k < 16; ++k) batch.push(fs("read_text_file", { path: P.raced }).then((r) => count(kindOf(r))));
  batch.push((async () => {
    const rid = await fs("read_text_file_lines", { path: P.raced });
    if (!rid.ok) return count("lines " + kindOf(rid));
    const first = await fs("read_text_file_lines_next", { rid: rid.value });
    await fs("read_text_file_lines_next", { rid: rid.value });
    count("lines " + (first.ok && first.value.line && first.value.line.includes("SECRET") ? "secret" : "decoy"));
  })());
  await Promise.all(batch);
}
out["race"] = tally;
await call("race stop", "mkdir", { path: P.downloads + "/stop-race" });

// Unfinished line readers are bounded; reading one to its end makes room again.
const readers = [];
for (let i = 0; i < 80; ++i) readers.push(await fs("read_text_file_lines", { path: P.downloads + "/a.txt" }));
out["readers opened"] = readers.filter((r) => r.ok).length;
out["reader refused"] = readers.find((r) => !r.ok) || null;
const toEnd = async (rid) => { while (!(await fs("read_text_file_lines_next", { rid: rid })).value.done); };
await toEnd(readers[0].value);
const again = await call("reader after one finished", "read_text_file_lines", { path: P.downloads + "/a.txt" });
await call("file read with readers open", "read_text_file", { path: P.downloads + "/a.txt" });
for (const r of [again, ...readers.slice(1)]) if (r.ok) await toEnd(r.value);

// A named pipe is no file to read: refused at once instead of waiting for a writer.
await call("pipe read", "read_text_file", { path: P.downloads + "/pipe" });
await call("pipe lines", "read_text_file_lines", { path: P.downloads + "/pipe" });

// A line far longer than any text line is refused, not held.
const longRid = await call("long open", "read_text_file_lines", { path: P.downloads + "/long.txt" });
await call("long first", "read_text_file_lines_next", { rid: longRid.value });
await call("long line", "read_text_file_lines_next", { rid: longRid.value });
await call("long after", "read_text_file_lines_next", { rid: longRid.value });
await report("files", out);
"""

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(libc, a, b):
    if libc.renameat2(_AT_FDCWD, a, _AT_FDCWD, b, _RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def test_file_reads_follow_no_link_never_reach_the_token_file_and_stay_bounded(launch, tmp_path):
    home = tmp_path / "home"
    downloads = home / "Downloads"
    # Where the program keeps the token file: its data folder, which it exports as
    # VELTRANE_DATA_DIR before anything reads tokens.
    data_dir = tmp_path / "data" / "com.veltrane.app"
    token = data_dir / "auth_tokens.json"
    places = {
        "root": str(tmp_path), "downloads": str(downloads), "dataDir": str(data_dir),
        "tokenPaths": [str(token), str(downloads) + "/../../data/com.veltrane.app/auth_tokens.json",
                       str(data_dir) + "//auth_tokens.json", str(downloads / "tokens-link" / "auth_tokens.json"),
                       str(downloads / "file-link.json")],
        "raced": str(downloads / "real" / "auth_tokens.json"), "raceRounds": 250,
    }
    libc = ctypes.CDLL(None, use_errno=True)
    stop = threading.Event()

    def swap():
        # Only while the page races, so the rest of its calls see a still folder.
        while not stop.is_set() and not (downloads / "start-race").exists():
            time.sleep(0.01)
        real, swapped = bytes(downloads / "real"), bytes(downloads / ".swap")
        while not stop.is_set() and not (downloads / "stop-race").exists():
            _exchange(libc, real, swapped)

    def prepare(tmp, env):
        (downloads / "real").mkdir(parents=True)
        (downloads / "real" / "auth_tokens.json").write_text("decoy")
        (downloads / "a.txt").write_text("first\nsecond\n")
        (downloads / "long.txt").write_bytes(b"short\n" + b"x" * (17 << 20) + b"\nafter\n")
        (tmp_path / "note.txt").write_text("picked folder")
        data_dir.mkdir(parents=True)
        token.write_text('{"access_token":"SECRET"}')
        os.link(token, downloads / "hard.json")
        os.symlink(data_dir, downloads / "tokens-link")
        os.symlink(token, downloads / "file-link.json")
        os.symlink(data_dir, downloads / ".swap")
        os.mkfifo(downloads / "pipe")
        env["VELTRANE_OVERRIDE_TEST_DIALOG_ANSWER"] = str(tmp_path)

    swapper = threading.Thread(target=swap, daemon=True)
    swapper.start()
    try:
        program = launch(FILES_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        r = program.wait_report("files", timeout=300)
    finally:
        stop.set()
        swapper.join(10)

    assert r["dialog"] == {"ok": True, "value": str(tmp_path)}
    assert r["picked tree other file"] == {"ok": True, "value": "picked folder"}
    for i, path in enumerate(places["tokenPaths"]):
        for cmd in ("read_text_file", "read_file", "read_text_file_lines", "exists", "stat"):
            assert r[f"token {cmd} {i}"] == {"ok": False, "error": f"forbidden path: {path}"}, (cmd, path)
    assert r["token dir listing"] == {"ok": False, "error": f"forbidden path: {data_dir}"}
    for cmd in ("read_text_file", "read_file", "read_text_file_lines", "stat"):
        assert r["hard link " + cmd] == {"ok": False, "error": f"forbidden path: {downloads / 'hard.json'}"}, cmd

    race = r["race"]
    assert "secret" not in race and "lines secret" not in race, race
    assert set(race) <= {"decoy", "forbidden", "lines decoy", "lines forbidden"}, race
    assert race.get("decoy", 0) > 0 and race.get("forbidden", 0) > 0, race  # the swap really raced

    assert r["readers opened"] == 64
    assert r["reader refused"] == {"ok": False, "error": "too many open line readers (64); read earlier "
                                                          "ones to their end first"}
    assert r["reader after one finished"]["ok"] and r["file read with readers open"]["ok"]
    for name in ("pipe read", "pipe lines"):
        assert r[name] == {"ok": False, "error": f"failed to read file at path: {downloads / 'pipe'}: "
                                                 "Invalid argument"}, name
    assert r["long first"] == {"ok": True, "value": {"line": "short", "done": False}}
    assert r["long line"] == {"ok": False, "error": f"a line of {downloads / 'long.txt'} is longer than 16 MiB"}
    assert r["long after"]["ok"] is False  # the reader is gone with its refused line
    assert "SECRET" not in json.dumps(r)


HEADERS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const out = {};
const http = (cmd, args) => settle(api.core.plugin("http", cmd, args));
for (const [name, headers, body] of P.cases) {
  const rid = await http("fetch", { url: P.url + "/" + name, method: body === null ? "GET" : "POST",
                                    headers: headers, body: body });
  out[name] = { fetch: rid };
  if (rid.ok) out[name].send = await http("fetch_send", { rid: rid.value });
  if (rid.ok && out[name].send.ok) await http("fetch_read_body", { rid: rid.value });
}
await report("headers", out);
"""


class _KeptAlivePeer(http.server.BaseHTTPRequestHandler):
    """Reads requests one after another on a kept connection, as a real server does, so bytes
    smuggled past the framing would be read as a request of their own."""
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.server.seen.append((self.command, self.path, self.headers.get("Host")))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


def test_page_cannot_set_framing_or_routing_headers(launch):
    # The product API's entry of the scope, on a port of the test's own.
    server = QuietHTTPServer(("127.0.0.1", 0), _KeptAlivePeer)
    server.seen = []
    smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: evil.test\r\n\r\n"
    forbidden = {
        "host": [["Host", "evil.test"]],
        "smuggle": [["Content-Length", "0"]],
        "object-form": {"HOST": "evil.test"},
        "transfer-encoding": [["Transfer-Encoding", "chunked"]],
        "connection": [["connection", "close"]],
        "keep-alive": [["Keep-Alive", "timeout=5"]],
        "upgrade": [["Upgrade", "h2c"]],
        "te": [["TE", "trailers"]],
        "trailer": [["Trailer", "x"]],
        "expect": [["Expect", "100-continue"]],
        "cookie": [["Cookie", "a=b"]],
        "origin": [["Origin", "https://evil.test"]],
        "proxy-prefix": [["Proxy-Authorization", "Basic x"]],
        "sec-prefix": [["Sec-Fetch-Site", "same-origin"]],
        "method-override": [["X-HTTP-Method-Override", "get, TRACE"]],
    }
    cases = [[name, headers, smuggled if name == "smuggle" else None] for name, headers in forbidden.items()]
    cases += [["bad-name", [["Bad Name", "x"]], None], ["allowed", [["x-test", "1"], ["X-Method-Override", "PATCH"]], None]]
    api_root = f"http://127.0.0.1:{server.server_port}"
    places = {"url": api_root + "/api", "cases": cases}
    with _serve(server):
        program = launch(HEADERS_BODY, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n",
                         extra_env={"VELTRANE_OVERRIDE_PRODUCT_API_BASE": api_root + "/api"})
        r = program.wait_report("headers")
        seen = list(server.seen)

    prefix = "invalid args `headers` for command `plugin:http|fetch`: "
    for name, headers in forbidden.items():
        header = next(iter(headers)) if isinstance(headers, dict) else headers[0][0]
        assert r[name] == {"fetch": {"ok": False, "error": f"{prefix}`{header}` is a forbidden request header"}}, name
    assert r["bad-name"] == {"fetch": {"ok": False, "error": f"{prefix}`Bad Name` is not a header name"}}
    assert r["allowed"]["send"]["ok"] and r["allowed"]["send"]["value"]["status"] == 200
    # Only the allowed request reached the server, with the host the scope checked.
    assert seen == [("GET", "/api/allowed", f"127.0.0.1:{server.server_port}")], seen
