"""A 64-request batch through ondrix.py_call_llm (Python bridge and result conversion included)
against a loopback Google fake that answers after 200 ms.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_batch.py

Prints the wall time per batch (target: < 300 ms), the wall time per request with an instant
provider, and the process's peak memory.
"""
import asyncio
import http.server
import json
import os
import resource
import socketserver
import threading
import time

BATCH = 64
DELAY = {"s": 0.2}

REPLY = json.dumps({"candidates": [{"content": {"parts": [{"text": "a short answer"}]}}],
                    "usageMetadata": {"promptTokenCount": 120, "candidatesTokenCount": 8}}).encode()
KEYS = json.dumps({"is_custom_keys": True,
                   "providers": {"google": {"api_key": "k", "key_origin": "custom"}}}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _send(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._send(KEYS)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if DELAY["s"]:
            time.sleep(DELAY["s"])
        self._send(REPLY)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    os.environ["VELTRANE_OVERRIDE_GOOGLE_API_BASE"] = base
    import ondrix

    requests = [{"prompt_key": "message", "prompt_params": {"content": "question %d" % i},
                 "args": {"agent_driver": "bench"}} for i in range(BATCH)]

    async def batch():
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", requests)
        assert not any(r["is_error"] for r in out["responses"]), out["responses"][0]
        return time.perf_counter() - t0

    async def run(rounds):
        await batch()  # warm-up: key fetch
        return [await batch() for _ in range(rounds)]

    # the library's console log lines go to standard output: keep them out of the figures
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        slow = asyncio.run(run(10))
        DELAY["s"] = 0
        fast = asyncio.run(run(20))
    finally:
        os.dup2(saved, 1)
    slow.sort()
    fast.sort()
    print("batch of %d, provider at 200 ms: median %.1f ms, worst %.1f ms"
          % (BATCH, slow[len(slow) // 2] * 1e3, slow[-1] * 1e3))
    print("batch of %d, instant provider: median %.1f ms = %.3f ms per request"
          % (BATCH, fast[len(fast) // 2] * 1e3, fast[len(fast) // 2] * 1e3 / BATCH))
    print("peak RSS %.1f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
    server.shutdown()


if __name__ == "__main__":
    main()
