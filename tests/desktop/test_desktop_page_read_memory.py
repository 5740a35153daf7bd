"""What the page's reads make the program hold, under Xvfb with the program's real web view: many
large reads at once, retried whenever one is refused, open line readers with long lines beside
reply bodies the page never reads, many listings of a folder of 200,000 entries at once, and page
log records of 31 MiB each keep the program's peak resident size within its size at the start
plus the read budget plus 256 MiB. The web view's own process is measured and reported beside it
(its share is the engine's, not the program's)."""
import contextlib
import http.server
import json
import os
import pathlib
import re
import threading

from repo_conftest import QuietHTTPServer, wait_until

MiB = 1 << 20
# The production budget of what the page's reads may hold at once (file contents, lines, unread
# reply bodies, and every copy of their answers until the web view has taken them).
PAGE_BUDGET = 1536 * MiB
SLACK = 256 * MiB

READS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const pause = () => new Promise((r) => setTimeout(r, 10));
const start = Date.now();
await report("go", {});
// Each read is tried again whenever it is refused for want of room, until it is answered; its
// answer is measured and dropped at once. The budget has room for one such answer on its way at
// a time, so the reads are served one after another: on a loaded machine that takes minutes.
const read = async () => {
  let refusals = 0;
  for (;;) {
    const r = await settle(api.core.plugin("fs", "read_file", { path: P.big }));
    if (r.ok) return { ok: true, length: r.value.length, refusals: refusals };
    if (!String(r.error).startsWith("too much") || Date.now() - start > 1500000) return { ok: false, error: String(r.error), refusals: refusals };
    ++refusals;
    await pause();
  }
};
const results = await Promise.all(Array.from({ length: P.reads }, read));
await report("reads", results);
"""


def _status(pid):
    """The VmHWM and VmRSS of a process, in bytes."""
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            out[key] = int(value.split()[0]) * 1024
    return out


def _web_processes(pid):
    """The web engine's processes the program started (its descendants named so)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for task in pathlib.Path(f"/proc/{parent}/task").iterdir():
            with contextlib.suppress(OSError):
                for child in (task / "children").read_text().split():
                    todo.append(int(child))
                    with contextlib.suppress(OSError):
                        if pathlib.Path(f"/proc/{child}/comm").read_text().startswith("WebKitWebProces"):
                            found.append(int(child))
    return found


class _Peaks:
    """The program's peak resident size from the moment it is made, and the web processes' peaks."""

    def __init__(self, pid):
        self.pid = pid
        self.start = _status(pid)["VmHWM"]
        self.web_start = {p: _status(p)["VmHWM"] for p in _web_processes(pid)}

    def report(self):
        peak = _status(self.pid)["VmHWM"]
        web = {p: _status(p)["VmHWM"] for p in _web_processes(self.pid)}
        return {"start MiB": self.start // MiB, "peak MiB": peak // MiB, "grown MiB": (peak - self.start) // MiB,
                "web start MiB": {p: v // MiB for p, v in self.web_start.items()},
                "web peak MiB": {p: v // MiB for p, v in web.items()}}, peak - self.start


def _big_file(path, size):
    block = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)


def test_concurrent_large_reads_with_retries_stay_within_the_budget(launch, tmp_path):
    downloads = tmp_path / "home" / "Downloads"

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        _big_file(downloads / "big.bin", 200 * MiB)

    places = {"big": str(downloads / "big.bin"), "reads": 12}
    program = launch(READS_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    program.wait_report("go", timeout=240)
    peaks = _Peaks(program.proc.pid)
    results = program.wait_report("reads", timeout=1800)
    figures, grown = peaks.report()
    print("12 reads of 200 MiB:", figures, "refusals:", [r["refusals"] for r in results])
    encoded = (200 * MiB + 2) // 3 * 4
    assert results == [{"ok": True, "length": encoded, "refusals": r["refusals"]} for r in results], results
    assert grown <= PAGE_BUDGET + SLACK, figures


LINES_AND_BODIES_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const fs = (cmd, args) => settle(api.core.plugin("fs", cmd, args));
const http = (cmd, args) => settle(api.core.plugin("http", cmd, args));
const pause = () => new Promise((r) => setTimeout(r, 10));
const start = Date.now();
await report("go", {});
// Replies the page asks for and never reads, sent all at once.
const body = async () => {
  const rid = await http("fetch", { url: P.bodyUrl, method: "GET" });
  if (!rid.ok) return { ok: false, error: String(rid.error) };
  const sent = await http("fetch_send", { rid: rid.value });
  return sent.ok ? { ok: true } : { ok: false, error: String(sent.error) };
};
// Readers of long lines, each tried again after a refusal for want of room, the lines dropped.
// One line each: 64 lines of 16 MiB on their way at once is what the budget must bound, and more
// would keep a loaded machine busy past the time an unused reader is kept open.
const lines = async () => {
  const rid = await fs("read_text_file_lines", { path: P.lines });
  if (!rid.ok) return { ok: false, error: String(rid.error) };
  let got = 0, refusals = 0;
  while (got < P.linesEach) {
    const next = await fs("read_text_file_lines_next", { rid: rid.value });
    if (next.ok && next.value.done) break;
    if (next.ok) { if (next.value.line.length !== P.lineLength) return { ok: false, error: "length " + next.value.line.length }; ++got; continue; }
    if (!String(next.error).startsWith("too much") || Date.now() - start > 1500000) return { ok: false, error: String(next.error), got: got };
    ++refusals;
    await pause();
  }
  return { ok: true, got: got, refusals: refusals };
};
const bodies = Array.from({ length: P.bodies }, body);
const readers = await Promise.all(Array.from({ length: P.readers }, lines));
await report("lines", { readers: readers, bodies: await Promise.all(bodies) });
"""


class _BodyServer(http.server.BaseHTTPRequestHandler):
    size = 0

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(self.size))
        self.end_headers()
        block = b"b" * MiB
        with contextlib.suppress(OSError):
            for _ in range(self.size // MiB):
                self.wfile.write(block)

    def log_message(self, *args):
        pass


def test_line_readers_and_unread_bodies_share_the_budget(launch, tmp_path, free_port):
    downloads = tmp_path / "home" / "Downloads"
    line_length = 16 * MiB - 16
    handler = type("Handler", (_BodyServer,), {"size": 200 * MiB})
    server = QuietHTTPServer(("127.0.0.1", free_port()), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    api_root = f"http://127.0.0.1:{server.server_port}"

    def prepare(tmp, env):
        downloads.mkdir(parents=True)
        with open(downloads / "lines.txt", "wb") as f:
            for _ in range(4):
                f.write(b"l" * line_length + b"\n")
        env["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = api_root + "/api"

    places = {"lines": str(downloads / "lines.txt"), "lineLength": line_length, "linesEach": 1, "readers": 64,
              "bodyUrl": api_root + "/api/body", "bodies": 12}
    try:
        program = launch(LINES_AND_BODIES_BODY, prepare=prepare,
                         prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
        program.wait_report("go", timeout=240)
        peaks = _Peaks(program.proc.pid)
        r = program.wait_report("lines", timeout=1800)
    finally:
        server.shutdown()
        server.server_close()
    figures, grown = peaks.report()
    refused = [b["error"] for b in r["bodies"] if not b["ok"]]
    print("64 line readers and 12 unread bodies:", figures, "bodies held:", len(r["bodies"]) - len(refused),
          "line refusals:", sum(x.get("refusals", 0) for x in r["readers"]))
    unread = [x for x in r["readers"] if x != {"ok": True, "got": 1, "refusals": x.get("refusals")}]
    assert not unread, unread
    # A body that does not fit beside what is held is refused at once with the reason.
    assert all("does not fit beside" in e for e in refused), refused
    assert grown <= PAGE_BUDGET + SLACK, figures


LISTINGS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
const pause = () => new Promise((r) => setTimeout(r, 10));
const start = Date.now();
await report("go", {});
// Listings of one large folder at once, each tried again whenever it is refused for want of
// room, until it is answered; each answer is checked and dropped.
const list = async () => {
  let refusals = 0;
  for (;;) {
    const r = await settle(api.core.plugin("fs", "read_dir", { path: P.folder }));
    if (r.ok) {
      const named = r.value.filter((e) => e.isFile && !e.isDirectory && !e.isSymlink && e.name.startsWith("entry-")).length;
      return { ok: true, entries: r.value.length, named: named, refusals: refusals };
    }
    if (!String(r.error).includes("too much") || Date.now() - start > 1500000) return { ok: false, error: String(r.error), refusals: refusals };
    ++refusals;
    await pause();
  }
};
await report("listings", await Promise.all(Array.from({ length: P.listings }, list)));
"""


def test_concurrent_listings_of_a_large_folder_stay_within_the_budget(launch, tmp_path):
    downloads = tmp_path / "home" / "Downloads"
    folder = downloads / "many"
    entries = 200_000

    def prepare(tmp, env):
        folder.mkdir(parents=True)
        for i in range(entries):
            os.close(os.open(folder / f"entry-{i:06d}-{'x' * 24}", os.O_CREAT | os.O_WRONLY, 0o600))

    places = {"folder": str(folder), "listings": 32}
    program = launch(LISTINGS_BODY, prepare=prepare, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    program.wait_report("go", timeout=240)
    peaks = _Peaks(program.proc.pid)
    results = program.wait_report("listings", timeout=1800)
    figures, grown = peaks.report()
    print(f"32 listings of {entries:,} entries:", figures, "refusals:", [r.get("refusals") for r in results])
    assert results == [{"ok": True, "entries": entries, "named": entries, "refusals": r["refusals"]}
                       for r in results], [r for r in results if not r.get("ok")][:3]
    assert grown <= PAGE_BUDGET + SLACK, figures


PAGE_RECORDS_BODY = r"""
const api = window.__VELTRANE__;
const P = window.__PLUGIN_TEST__;
await report("go", {});
const message = "m".repeat(P.messageBytes);
const logged = await Promise.all(Array.from({ length: P.records }, (_, i) =>
  settle(api.core.plugin("log", "log", { level: "info", message: "record-" + i + ":" + message }))));
// A short record sent after them, which no long one holds back.
const after = await settle(api.core.plugin("log", "log", { level: "info", message: "after the long records" }));
await report("logged", { logged: logged.map((r) => r.ok ? "ok" : String(r.error).slice(0, 200)), after: after });
"""


def test_long_page_records_stay_within_the_budget_and_are_cut_with_a_marker(launch):
    message_bytes = 31 * MiB
    places = {"records": 150, "messageBytes": message_bytes}
    program = launch(PAGE_RECORDS_BODY, prelude=f"window.__PLUGIN_TEST__ = {json.dumps(places)};\n")
    program.wait_report("go", timeout=240)
    peaks = _Peaks(program.proc.pid)
    r = program.wait_report("logged", timeout=1800)
    figures, grown = peaks.report()
    refused = [x for x in r["logged"] if x != "ok"]
    print("150 page records of 31 MiB:", figures, f"{len(r['logged']) - len(refused)} written, "
          f"{len(refused)} refused for want of room")
    assert r["after"] == {"ok": True, "value": None}
    # A record without room is refused with the reason; the page may send it again.
    assert all(x.startswith("the arguments of `plugin:log|log` hold 31 MiB, which do not fit") for x in refused), refused[:3]
    assert grown <= PAGE_BUDGET + SLACK, figures
    # What is written of each long record is a line of bounded size that says it was cut, and how
    # long the page's text was.
    def written():
        return [rec["msg"] for rec in program.log_records()
                if rec.get("sub") == "WBV" and "record-" in rec.get("msg", "")]
    wait_until(lambda: len(written()) == len(r["logged"]) - len(refused), "the records written", 300)
    for msg in written():
        label = re.search(r"(record-[0-9]+:)m", msg).group(1)
        assert len(msg) <= 64 * 1024 + 256, len(msg)
        assert msg.endswith(f"m [cut by the program: the page's text had {len(label) + message_bytes} bytes, "
                            f"65536 kept]"), msg[-120:]
