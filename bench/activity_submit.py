"""Caller cost of ondrix.py_submit_activity from Python (target: under 5 µs per call), argument
conversion, metadata conversion and the sink's hand-over included. A loopback product API takes
the uploads; each burst of 5000 stays below the sink's queue of 10000 and the script waits until
the uploads have caught up before the next one, so no record is dropped while timed.

    PYTHONPATH=build/python .venv-test/bin/python bench/activity_submit.py
"""
import http.server
import os
import socketserver
import threading
import time

BURST = 5000
RECEIVED = {"n": 0}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with LOCK:
            RECEIVED["n"] += body.count(b'name="activity_')
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = "http://127.0.0.1:%d" % server.server_address[1]
    os.environ["VELTRANE_OVERRIDE_INGEST_URL"] = ""
    import ondrix

    submit = ondrix.py_submit_activity
    meta = {"tool_call": "run_sql", "input_tokens": 120, "is_error": False}
    best = None
    done = 0
    for round_ in range(6):
        start = time.perf_counter()
        for i in range(BURST):
            submit("bench-%d" % i, "tool_call", meta, 1.7e9, 1.7e9 + 0.5, chat_id="c1")
        per_call = (time.perf_counter() - start) / BURST
        done += BURST
        while RECEIVED["n"] < done:
            time.sleep(0.01)
        if round_ > 0:  # the first round creates the sink
            best = per_call if best is None else min(best, per_call)
    print("py_submit_activity: %.2f us per call (best of 5 bursts of %d)" % (best * 1e6, BURST))


if __name__ == "__main__":
    main()
