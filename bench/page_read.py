#!/usr/bin/env python3
"""A large `read_file` answered to the page, under Xvfb: for each run a fresh program reads one
file (200 MiB unless told) through the page's file-system plug-in; reported are the time from the
page's call to its answer, the program's peak resident size above its size before the read
(VmHWM), and the same for the web view's process.

    python3 bench/page_read.py [--build-dir build] [--runs 5] [--mib 200]

Run it against two builds to compare them."""
import argparse
import importlib.util
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
_found = importlib.util.spec_from_file_location("desktop_startup", pathlib.Path(__file__).with_name("desktop_startup.py"))
startup = importlib.util.module_from_spec(_found)
_found.loader.exec_module(startup)

PAGE_SCRIPT = r"""
(function () {
  const report = (kind, data) => window.__VELTRANE__.core.invoke("__test_report", { kind: kind, data: data });
  const until = async (check) => { while (!check()) await new Promise((r) => setTimeout(r, 20)); };
  window.addEventListener("load", async () => {
    await until(() => document.documentElement.dataset.frontend === "ready");
    await report("ready", {});
    // The bench has measured the start once this file is there.
    while (!(await window.__VELTRANE__.core.plugin("fs", "exists", { path: "@GO@" })))
      await new Promise((r) => setTimeout(r, 20));
    const started = performance.now();
    let length = -1, error = null;
    try { length = (await window.__VELTRANE__.core.plugin("fs", "read_file", { path: "@PATH@" })).length; }
    catch (e) { error = String(e); }
    await report("read", { ms: performance.now() - started, length: length, error: error });
  });
})();
"""


def status_kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def web_processes(pid):
    return [c for c in startup.children(pid)
            if pathlib.Path(f"/proc/{c}/comm").read_text().startswith("WebKitWebProces")]


def reports(path, kind):
    if not path.exists():
        return []
    out = []
    for line in path.read_text().splitlines():
        try:
            record = json.loads(line)
        except json.JSONDecodeError:
            continue
        if record.get("kind") == kind:
            out.append(record["data"])
    return out


def wait_for(path, kind, proc, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        if found := reports(path, kind):
            return found[0]
        if proc.poll() is not None:
            sys.exit(f"the program ended with {proc.returncode}")
        time.sleep(0.01)
    sys.exit(f"no {kind} report within {limit} s")


def one_run(program, display, big):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for d in ("home/Downloads", "data", "cache", "runtime", "resources"):
            (tmp / d).mkdir(parents=True)
        os.chmod(tmp / "runtime", 0o700)
        target = tmp / "home" / "Downloads" / "big.bin"
        os.link(big, target)
        go = tmp / "home" / "Downloads" / "go"
        (tmp / "page.js").write_text(PAGE_SCRIPT.replace("@PATH@", str(target)).replace("@GO@", str(go)))
        report = tmp / "report.jsonl"
        env = {**startup.program_env(tmp, display, report), "VELTRANE_OVERRIDE_RESOURCE_DIR": str(tmp / "resources")}
        proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(report, "ready", proc, 60)
            webs = web_processes(proc.pid)
            before = status_kib(proc.pid, "VmHWM")
            web_before = sum(status_kib(w, "VmHWM") for w in webs)
            go.write_text("")
            read = wait_for(report, "read", proc, 300)
            grown = (status_kib(proc.pid, "VmHWM") - before) / 1024
            web_grown = (sum(status_kib(w, "VmHWM") for w in webs) - web_before) / 1024
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(60)
        if read["error"]:
            sys.exit(f"the read failed: {read['error']}")
        return read["ms"], before / 1024, grown, web_grown


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELTRANE_BUILD_DIR", ROOT / "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=200)
    args = parser.parse_args()
    program = pathlib.Path(args.build_dir) / "desktop" / "veltrane"
    if not program.exists():
        sys.exit(f"{program} is not built")
    with tempfile.TemporaryDirectory() as keep:
        big = pathlib.Path(keep) / "big.bin"
        block = bytes(range(256)) * 4096
        with open(big, "wb") as f:
            for _ in range(args.mib * (1 << 20) // len(block)):
                f.write(block)
        xvfb, display = startup.start_xvfb()
        try:
            rows = [one_run(program, display, big) for _ in range(args.runs)]
        finally:
            xvfb.terminate()
            xvfb.wait()
    print(f"{'run':>3} {'read ms':>9} {'program at start MB':>20} {'program peak +MB':>17} {'web peak +MB':>13}")
    for i, (ms, start, grown, web) in enumerate(rows, 1):
        print(f"{i:>3} {ms:>9.0f} {start:>20.0f} {grown:>17.0f} {web:>13.0f}")
    print(f"median read of {args.mib} MiB {statistics.median(r[0] for r in rows):.0f} ms, "
          f"program peak +{statistics.median(r[2] for r in rows):.0f} MB, "
          f"web process peak +{statistics.median(r[3] for r in rows):.0f} MB")


if __name__ == "__main__":
    main()
