#!/usr/bin/env python3
"""Start-up benchmark of the desktop program under Xvfb: over several runs, the time from
starting the process to the page's `frontend_ready` answer, and the resident memory of the
program (and of its web-view helper processes) at that moment.

    python3 bench/desktop_startup.py [--build-dir build] [--runs 5] [--with-boot]

Targets: under 1 s to frontend_ready, under 150 MB resident for the program. "of it GL MB" is the
part that Mesa's GL drivers take in the program; on a machine without a GPU the program draws on
the CPU and keeps them out."""
import argparse
import json
import os
import pathlib
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

PAGE_SCRIPT = r"""
(function () {
  const t = () => performance.timeOrigin + performance.now();
  const poll = () => {
    if (document.documentElement.dataset.frontend === "ready") {
      window.__VELTRANE__.core.invoke("__test_report", { kind: "ready", at: t() });
    } else {
      setTimeout(poll, 2);
    }
  };
  poll();
})();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    for number in range(240, 340):
        if pathlib.Path(f"/tmp/.X{number}-lock").exists():
            continue
        proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if pathlib.Path(f"/tmp/.X11-unix/X{number}").exists():
                time.sleep(0.2)
                return proc, f":{number}"
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    sys.exit("no free X display")


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    """Proportional set size: shared library pages counted by the share this process has."""
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def file_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssFile:"):
            return int(line.split()[1])
    return 0


def gl_driver_kib(pid):
    """Resident pages of Mesa's GL drivers (and the LLVM the software one brings) in the process."""
    total, counting = 0, False
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            path = fields[5] if len(fields) > 5 else ""
            counting = "/dri/" in path or "/libLLVM" in path
        elif counting and fields and fields[0] == "Rss:":
            total += int(fields[1])
    return total


def children(pid):
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.parent.name))
    return out


def program_env(tmp, display, report):
    """The program's environment for a run in the folder tmp (home, data, cache and runtime
    folders in it, the page script in tmp/page.js), reporting to the file report."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": str(tmp / "home"),
        "USER": os.environ.get("USER", "bench"), "XDG_DATA_HOME": str(tmp / "data"),
        "XDG_CACHE_HOME": str(tmp / "cache"), "XDG_RUNTIME_DIR": str(tmp / "runtime"),
        "VELTRANE_OVERRIDE_TEST_REPORT_FILE": str(report),
        "VELTRANE_OVERRIDE_TEST_PAGE_SCRIPT": str(tmp / "page.js"),
        "VELTRANE_OVERRIDE_SERVICE_PORT": str(free_port()),
        "VELTRANE_OVERRIDE_UV_DOWNLOAD_BASE": f"http://127.0.0.1:{free_port()}",
    }


def one_run(program, display, with_boot):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for d in ("home", "data", "cache", "runtime", "resources"):
            (tmp / d).mkdir()
        os.chmod(tmp / "runtime", 0o700)
        (tmp / "page.js").write_text(PAGE_SCRIPT)
        report = tmp / "report.jsonl"
        env = program_env(tmp, display, report)
        if not with_boot:
            env["VELTRANE_OVERRIDE_RESOURCE_DIR"] = str(tmp / "resources")
        started = time.time()
        proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = started + 30
            while time.time() < deadline and not (report.exists() and report.read_text().strip()):
                if proc.poll() is not None:
                    sys.exit(f"the program ended with {proc.returncode}")
                time.sleep(0.005)
            line = report.read_text().strip().splitlines()[0]
            ready_ms = json.loads(line)["at"] - started * 1000.0
            program_kib = rss_kib(proc.pid)
            program_pss_kib = pss_kib(proc.pid)
            program_file_kib = file_rss_kib(proc.pid)
            program_gl_kib = gl_driver_kib(proc.pid)
            helpers_kib = sum(rss_kib(c) for c in children(proc.pid))
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(60)
        return (ready_ms, program_kib / 1024.0, helpers_kib / 1024.0, code, program_pss_kib / 1024.0,
                program_file_kib / 1024.0, program_gl_kib / 1024.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("VELTRANE_BUILD_DIR", ROOT / "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--with-boot", action="store_true",
                        help="let the boot task use the build's resources (copies the runtime)")
    args = parser.parse_args()
    program = pathlib.Path(args.build_dir) / "desktop" / "veltrane"
    if not program.exists():
        sys.exit(f"{program} is not built")
    xvfb, display = start_xvfb()
    try:
        one_run(program, display, args.with_boot)  # warm the file cache and the font cache
        rows = [one_run(program, display, args.with_boot) for _ in range(args.runs)]
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"{'run':>3} {'frontend_ready ms':>18} {'program RSS MB':>15} {'of it files MB':>15} "
          f"{'of it GL MB':>12} {'program PSS MB':>15} {'web helpers RSS MB':>19} {'exit':>5}")
    for i, (ms, rss, helpers, code, pss, files, gl) in enumerate(rows, 1):
        print(f"{i:>3} {ms:>18.1f} {rss:>15.1f} {files:>15.1f} {gl:>12.1f} {pss:>15.1f} {helpers:>19.1f} "
              f"{code:>5}")
    ms = [r[0] for r in rows]
    rss = [r[1] for r in rows]
    print(f"median start to frontend_ready {statistics.median(ms):.1f} ms (target < 1000), "
          f"median program RSS {statistics.median(rss):.1f} MB (target < 150), "
          f"PSS {statistics.median([r[4] for r in rows]):.1f} MB, "
          f"web helpers {statistics.median([r[2] for r in rows]):.1f} MB")


if __name__ == "__main__":
    main()
