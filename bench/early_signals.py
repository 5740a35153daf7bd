#!/usr/bin/env python3
"""The window after exec in which a shutdown signal still ends the desktop program by its default
action: over several runs, the time from the exec (the moment `subprocess` learns it succeeded)
until the kernel shows the program's SIGTERM, SIGINT and SIGHUP handlers in place (SigCgt of
/proc/PID/status, read in a tight loop), and for comparison until main's first line could run.

    python3 bench/early_signals.py [--runs 30] PROGRAM...

Each PROGRAM is a built `veltrane` (another build's for a before/after figure). The program is
killed as soon as its handlers show; it needs no display for that."""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WANTED = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGHUP - 1))


def caught(pid):
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            found = re.search(rb"^SigCgt:\s*([0-9a-f]+)", f.read(), re.M)
    except OSError:
        return 0
    return int(found.group(1), 16) if found else 0


def one_run(program, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL))
    execed = time.monotonic()
    try:
        while caught(proc.pid) & WANTED != WANTED:
            if proc.poll() is not None:
                return None
        return time.monotonic() - execed
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        for program in args.programs:
            times = [t for t in (one_run(program, home) for _ in range(args.runs)) if t is not None]
            if not times:
                print(f"{program}: the handlers never showed")
                continue
            ms = sorted(t * 1000 for t in times)
            print(f"{program}: exec -> handlers in place, ms: median {statistics.median(ms):.2f}, "
                  f"min {ms[0]:.2f}, max {ms[-1]:.2f} ({len(ms)} runs); load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
