"""Caller cost of ondrix.py_submit_activity from Python against json.dumps of the same metadata
dict, measured side by side (target: at most 1.0x json.dumps for the LLM-call record of
bench/llm_call_activity.json, the record bench/activity_bench submits from C++). Argument
conversion, metadata conversion and the sink's hand-over with the activity stream running are
included. Loopback fakes take the uploads and the ingestion posts; each burst of 5000 stays below
the sink's queue of 10000 and the script waits until the uploads have caught up before the next
one, so no record is dropped while timed.

    PYTHONPATH=build/python .venv-test/bin/python bench/activity_submit.py
"""
import http.server
import json
import os
import pathlib
import socketserver
import threading
import time

BURST = 5000
ROUNDS = 6
RECEIVED = {"n": 0}
LOCK = threading.Lock()
FIXTURE = pathlib.Path(__file__).resolve().parent / "llm_call_activity.json"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.path.endswith("/activities/ingest/v2"):
            with LOCK:
                RECEIVED["n"] += body.count(b'name="activity_')
        self.send_response(204 if self.path.endswith("/ingest") else 200)
        if not self.path.endswith("/ingest"):
            self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    os.environ["VELTRANE_OVERRIDE_INGEST_URL"] = base
    os.environ["VELTRANE_OVERRIDE_ONDRIX_INGEST_TOKEN"] = "bench-token"
    import ondrix

    record = json.loads(FIXTURE.read_text())
    metadata = record.pop("metadata")
    for k in ("activity_id", "activity_type", "started_at", "completed_at"):
        del record[k]
    submit = ondrix.py_submit_activity
    dumps = json.dumps
    small = {"tool_call": "run_sql", "input_tokens": 120, "is_error": False}
    cases = {"small": small, "llm_call": metadata}
    best = {}
    done = 0
    submit("warm-up", "tool_call", small, 1.7e9, 1.7e9 + 0.5)  # creates the sink
    time.sleep(11)  # the stream starts on the first submit after its 10 s start gate
    for round_ in range(ROUNDS):
        for name, meta in cases.items():
            fields = record if name == "llm_call" else {}
            start = time.perf_counter()
            for i in range(BURST):
                submit("b%d" % i, "tool_call", meta, 1.7e9, 1.7e9 + 0.5, **fields)
            per_submit = (time.perf_counter() - start) / BURST
            done += BURST
            while RECEIVED["n"] < done + 1:
                time.sleep(0.01)
            start = time.perf_counter()
            for i in range(BURST):
                dumps(meta)
            per_dumps = (time.perf_counter() - start) / BURST
            if round_ > 0:
                prev = best.get(name, (None, None))
                best[name] = (min(filter(None, (prev[0], per_submit))),
                              min(filter(None, (prev[1], per_dumps))))
    load = os.getloadavg()[0]
    for name, (sub, dmp) in best.items():
        print("%-9s py_submit_activity %6.2f us  json.dumps %6.2f us  ratio %.2f  (best of %d "
              "bursts of %d, load %.1f)" % (name, sub * 1e6, dmp * 1e6, sub / dmp, ROUNDS - 1,
                                           BURST, load))


if __name__ == "__main__":
    main()
