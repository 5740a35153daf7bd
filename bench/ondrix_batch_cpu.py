"""The cost per request of ondrix.py_call_llm with an instant provider, in a form that a busy
machine does not blur: batches of 64 against the Google fake of bench/ondrix_batch.py, which here
runs in a process of its own, so only the module's work (and this driver's) counts.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_batch_cpu.py ROUNDS
        one warm-up batch, then ROUNDS batches: CPU time per request and the connections the
        rounds opened (a multi handle keeps 16, so most of a batch of 64 opens its own)
    .venv-test/bin/python bench/ondrix_batch_cpu.py --compare BUILD_DIR...
        each build's instructions per request under callgrind (valgrind): the difference of two
        runs' totals (4 and 24 rounds) over the difference of their request counts, start-up
        left out; three such pairs a build, their median and range, in all and in the module's
        own code. In these runs every answer closes its connection, so that each request opens
        one and the count does not depend on how many connections a run happened to keep. The
        total still moves by a few percent from pair to pair (libcurl's and the event loop's
        polling follow the timing); the module's own count moves far less.
"""
import asyncio
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import urllib.request

import ondrix_batch

COMPARE_ROUNDS = (4, 24)


class Handler(ondrix_batch.Handler):
    close_each = os.environ.get("ONDRIX_BENCH_FAKE_CLOSE") == "1"

    def do_GET(self):
        if self.path == "/connections":
            return self._send(str(ondrix_batch.CONNECTIONS["n"]).encode())
        super().do_GET()

    def end_headers(self):
        if self.close_each:
            self.send_header("Connection", "close")
            self.close_connection = True
        super().end_headers()


def serve():
    ondrix_batch.DELAY["s"] = 0
    server = ondrix_batch.Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def measure(rounds):
    # The fake is a child that valgrind does not follow: its own plain interpreter.
    fake = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                            stdout=subprocess.PIPE, text=True)
    try:
        base = "http://127.0.0.1:%s" % fake.stdout.readline().strip()
        os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
        os.environ["VELTRANE_OVERRIDE_GOOGLE_API_BASE"] = base
        import ondrix

        requests = [{"prompt_key": "message", "prompt_params": {"content": "question %d" % i},
                     "args": {"agent_driver": "bench"}} for i in range(ondrix_batch.BATCH)]

        async def batch():
            out = await ondrix.py_call_llm("bench-user", requests)
            assert not any(r["is_error"] for r in out["responses"]), out["responses"][0]

        def connections():
            with urllib.request.urlopen(base + "/connections") as r:
                return int(r.read())

        async def run():
            await batch()  # warm-up: the key fetch and the first connections
            c0 = connections()
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            for _ in range(rounds):
                await batch()
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            used = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
            return used, connections() - c0 - 1  # less the count's own query

        # the library's console log lines go to standard output: keep them out of the figures
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            used, opened = asyncio.run(run())
        finally:
            os.dup2(saved, 1)
        n = max(rounds * ondrix_batch.BATCH, 1)
        print("%d requests: CPU %.3f ms per request; %d connections opened"
              % (n, used * 1e3 / n, opened))
    finally:
        fake.kill()
        fake.wait()


def instructions(build, rounds, folder):
    """The run's instruction total, and the part in the module's own code."""
    out = os.path.join(folder, "callgrind.%d" % rounds)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), ONDRIX_BENCH_FAKE_CLOSE="1")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    sys.executable, os.path.abspath(__file__), str(rounds)],
                   env=env, capture_output=True, text=True, check=True)
    listing = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", out],
                             capture_output=True, text=True, check=True).stdout
    total = own = 0
    for line in listing.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)  (.*)", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in m.group(2):
            total = n
        elif re.search(r"\[[^\]]*/ondrix\.cpython[^\]]*\]$", m.group(2)):
            own += n
    return total, own


def compare(builds, pairs=3):
    low, high = COMPARE_ROUNDS
    per = (high - low) * ondrix_batch.BATCH
    for build in builds:
        totals, owns = [], []
        for _ in range(pairs):
            with tempfile.TemporaryDirectory() as folder:
                (a, a_own), (b, b_own) = instructions(build, low, folder), instructions(
                    build, high, folder)
            totals.append((b - a) / per)
            owns.append((b_own - a_own) / per)
        print("%s: %.0f instructions per request (%.0f-%.0f), %.0f of them in the module "
              "(%.0f-%.0f)" % (build, statistics.median(totals), min(totals), max(totals),
                               statistics.median(owns), min(owns), max(owns)))


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--compare"]:
        compare(sys.argv[2:])
    else:
        measure(int(sys.argv[1]))
