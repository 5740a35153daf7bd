"""Loopback fakes of the product API and of Google's generative-language API for the ondrix tests.

One server plays both peers (they live under different paths). The module reads its base URLs
once per process, so the server runs for the whole session and each test scripts it afresh.

Google replies are scripted from the prompt text itself: a prompt may carry directives such as
"delay=300", "status=503", "times=2" (fail that many calls, then succeed), "drop", "hang",
"huge", "garbage", "truncated", "blocked", "chunks=3" (stream in pieces with a pause each).
"""
import http.server
import json
import re
import select
import socketserver
import threading
import time

import pytest

RETRY_SCALE = "0.00001"  # retry delays shortened 100000-fold: 20 product-API attempts take 2.6 s


class FakeState:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []  # (method, path, headers, body)
            self.keys_status = 200
            self.keys_body = None  # default keys reply when None
            self.keys_delay = 0.0
            self.balance = 10.0
            self.deduct_status = 200
            self.deduct_body = json.dumps({"credits_spent": 1.5})
            self.deduct_drop = False  # read each deduction, then close without an answer
            self.calls_by_prompt = {}
            self.dropped = []

    def record(self, method, path, headers, body):
        with self.lock:
            self.requests.append((method, path, dict(headers), body))

    def count(self, method, prefix):
        with self.lock:
            return sum(1 for m, p, _, _ in self.requests if m == method and p.startswith(prefix))

    def bump(self, prompt):
        with self.lock:
            n = self.calls_by_prompt.get(prompt, 0) + 1
            self.calls_by_prompt[prompt] = n
            return n


STATE = FakeState()

DEFAULT_KEYS = {
    "is_custom_keys": False,
    "providers": {"google": {"api_key": "g-key&x=1", "key_origin": "system"}},
}


def google_reply(text, usage=(10, 5, 7), thought=None):
    parts = [{"text": text}]
    if thought:
        parts.insert(0, {"text": thought, "thought": True})
    return {
        "candidates": [{"content": {"parts": parts}}],
        "usageMetadata": {
            "promptTokenCount": usage[0],
            "candidatesTokenCount": usage[1],
            "thoughtsTokenCount": usage[2],
        },
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        STATE.record("GET", self.path, self.headers, b"")
        if self.path == "/org/api-keys?providers=true":
            time.sleep(STATE.keys_delay)
            body = STATE.keys_body if STATE.keys_body is not None else json.dumps(DEFAULT_KEYS)
            return self._send(STATE.keys_status, body)
        if self.path == "/billing/credits":
            return self._send(200, json.dumps({"balance": STATE.balance}))
        self._send(404, "not found", "text/plain")

    def do_POST(self):
        body = self._body()
        STATE.record("POST", self.path, self.headers, body)
        if self.path == "/billing/credits":
            if STATE.deduct_drop:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self._send(STATE.deduct_status, STATE.deduct_body)
        m = re.match(r"^/v1alpha/models/([^:]+):(generateContent|streamGenerateContent)\?key=(.*)$", self.path)
        if not m:
            return self._send(404, "not found", "text/plain")
        req = json.loads(body)
        prompt = req["contents"][-1]["parts"][0]["text"]
        self._google(prompt, m.group(2) == "streamGenerateContent")

    def _google(self, prompt, streaming):
        n = STATE.bump(prompt)
        opts = dict(re.findall(r"(\w+)=(\w+)", prompt))
        words = set(re.findall(r"[a-z]+", prompt))
        if "delay" in opts:
            time.sleep(int(opts["delay"]) / 1000)
        fail_times = int(opts.get("times", "1000000"))
        if "status" in opts and n <= fail_times:
            return self._send(int(opts["status"]), "busy " + opts["status"], "text/plain")
        if "drop" in words:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "hang" in words:
            while not self.server.stopping:
                ready, _, _ = select.select([self.connection], [], [], 0.05)
                if ready and self.connection.recv(1) == b"":
                    STATE.dropped.append(prompt)  # the client gave up and closed
                    return
            return
        if "huge" in words:
            return self._send(200, b'{"candidates": [' + b" " * (70 << 20) + b"]}")
        if "garbage" in words:
            return self._send(200, "<html>not json</html>", "text/html")
        if "truncated" in words:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'[{"candidates": [')
            self.close_connection = True
            return
        if "blocked" in words:
            return self._send(200, json.dumps({"promptFeedback": {"blockReason": "SAFETY"}}))
        answer = "echo: " + prompt.strip()
        if not streaming:
            return self._send(200, json.dumps(google_reply(answer, thought="mulling")))
        pieces = int(opts.get("chunks", "3"))
        step = max(1, len(answer) // pieces)
        texts = [answer[i:i + step] for i in range(0, len(answer), step)]
        elements = [json.dumps(google_reply(t)) for t in texts]
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunks = ["[" + elements[0]] + [",\r\n" + e for e in elements[1:]] + ["]"]
        for c in chunks:
            data = c.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(0.02)
        self.wfile.write(b"0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # bursts of parallel requests must not lose SYNs
    stopping = False


@pytest.fixture(scope="session")
def fake_base():
    server = Server(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    yield base
    server.stopping = True
    server.shutdown()


@pytest.fixture
def fake(fake_base, monkeypatch):
    # Set only while an ondrix test runs, so other suites in the session never inherit them. The
    # module reads the product API base and the retry scale once, in the first test; the
    # server (and so the base) is the same for the whole session.
    monkeypatch.setenv("VELTRANE_OVERRIDE_PRODUCT_API_BASE", fake_base)
    monkeypatch.setenv("VELTRANE_OVERRIDE_GOOGLE_API_BASE", fake_base)
    monkeypatch.setenv("VELTRANE_OVERRIDE_ONDRIX_RETRY_SCALE", RETRY_SCALE)
    import ondrix

    STATE.reset()
    ondrix.clear_api_keys_cache()
    yield STATE
    STATE.reset()


def make_request(content, prompt_key="message", **args):
    a = {"agent_driver": "test_driver"}
    a.update(args)
    return {"prompt_key": prompt_key, "prompt_params": {"content": content}, "args": a}


@pytest.fixture
def req():
    return make_request
