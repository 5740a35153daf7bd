"""Loopback fakes of the product API and of the model providers for the ondrix tests.

One server plays every peer: the product API and Google at the root, Anthropic, OpenAI, xAI and
the two Bedrock endpoints under a path prefix each (their base URLs point there). The module reads its base URLs
once per process, so the server runs for the whole session and each test scripts it afresh.

Google replies are scripted from the prompt text itself: a prompt may carry directives such as
"delay=300", "status=503", "times=2" (fail that many calls, then succeed), "drop", "hang",
"huge", "garbage", "truncated", "blocked", "chunks=3" (stream in pieces with a pause each),
"pause=0" (no pause: the whole stream at once), "trickle" (a reply a byte at a time that never
ends; see Handler._trickle).
The other providers take the same directives where they apply, plus "cut" (a stream that breaks
off inside an event), "badevents" (malformed, foreign and non-UTF-8 events between the good
ones) and, for Bedrock, "code=ThrottlingException" (the error type sent with a status).
Every Bedrock request's signature is checked with botocore, an independent signer.

The prompt-injection check is recognised by its prompt and answered from the state instead
(redteam_answer, redteam_status, redteam_delay), so its user text never acts as directives (but
for "trickle": a reply that never ends, a byte at a time); every
Google call is logged with its arrival time, and a check also with the time it was answered.
"""
import datetime
import email.parser
import email.policy
import gzip
import http.server
import json
import re
import select
import threading
import time
from unittest import mock

import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from repo_conftest import QuietHTTPServer

RETRY_SCALE = "0.00001"  # retry delays shortened 100000-fold: 20 product-API attempts take 2.6 s
# A trickle that the client never lets go ends here, unfinished: a client without an overall
# transfer limit shows as slow rather than hung.
TRICKLE_GIVE_UP = 20.0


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
            self.keys_trickle = 0  # this many key fetches are answered by a trickle
            self.deduct_trickle = 0  # ... and deductions
            self.trickled = []  # (what, started, let go): the trickles the client let go
            self.balance = 10.0
            self.deduct_status = 200
            self.deduct_body = json.dumps({"credits_spent": 1.5})
            self.deduct_drop = False  # read each deduction, then close without an answer
            self.calls_by_prompt = {}
            self.dropped = []
            self.bedrock_models = [
                "anthropic.claude-sonnet-4-5-20250929-v1:0",
                "anthropic.claude-haiku-4-5-20251001-v1:0",
                "meta.llama3-8b-instruct-v1:0",
            ]
            self.bedrock_list_status = 200
            self.bedrock_list_code = None
            self.bad_signatures = []
            self.refused_keys = set()  # answered 401 by any provider
            self.provider_calls = []  # (provider, key, model) in arrival order
            self.activity_script = []  # statuses of the next activity uploads ("drop": hang up)
            self.activity_match = b""  # ... of those whose body holds this
            self.redteam_answer = "safe"
            self.redteam_status = None  # an error status for every check call
            self.redteam_delay = 0.0
            self.redteam_calls = []  # {"model", "body", "text", "arrived", "answered"}
            self.redteam_trickling = []  # checks of a user text with "trickle": when each began
            self.redteam_trickled = []  # ... and when each let go
            self.google_arrivals = []  # (monotonic time, model, is_check)
            self.uploads = []  # activity uploads: (bearer token, [full record, ...])
            self.activity_requests = []  # every activity upload attempt, as `requests` holds them
            self.carried = []  # (client port, method, path, headers, body): the connection of each

    def record(self, method, path, headers, body):
        with self.lock:
            self.requests.append((method, path, dict(headers), body))

    def count(self, method, prefix):
        with self.lock:
            return sum(1 for m, p, _, _ in self.requests if m == method and p.startswith(prefix))

    @staticmethod
    def bedrock_key(access_key_id, origin="custom"):
        return bedrock_key(access_key_id, origin)

    def bump(self, prompt):
        with self.lock:
            n = self.calls_by_prompt.get(prompt, 0) + 1
            self.calls_by_prompt[prompt] = n
            return n


STATE = FakeState()

# The injection check's prompt opens with this sentence; the user text follows its last heading
# and ends with one line feed.
REDTEAM_MARK = "You check user prompts to a data-analysis assistant for prompt injection."
REDTEAM_TEXT_START = "\nPrompts:\n"



def bedrock_secret(access_key_id):
    """The secret of a Bedrock test key: each test uses its own key id, because the model list
    is kept per key id for the life of the process."""
    return "secret/" + access_key_id + "+key"


def bedrock_key(access_key_id, origin="custom"):
    return {"api_key": access_key_id, "params": {"secret_key": bedrock_secret(access_key_id)},
            "key_origin": origin}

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
    # As real servers do: on a kept connection the reply's body would otherwise wait for the
    # client's delayed ACK of its head (40 ms per request).
    disable_nagle_algorithm = True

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

    def _carried(self, method, body):
        with STATE.lock:
            STATE.carried.append((self.client_address[1], method, self.path, dict(self.headers), body))

    def do_GET(self):
        self._carried("GET", b"")
        STATE.record("GET", self.path, self.headers, b"")
        if self.path == "/bedrock/foundation-models":
            return self._bedrock_list()
        if self.path == "/org/api-keys?providers=true":
            if self._take_trickle("keys_trickle"):
                return self._trickle(self._trickled("keys"), give_up=TRICKLE_GIVE_UP)
            time.sleep(STATE.keys_delay)
            body = STATE.keys_body if STATE.keys_body is not None else json.dumps(DEFAULT_KEYS)
            return self._send(STATE.keys_status, body)
        if self.path == "/billing/credits":
            return self._send(200, json.dumps({"balance": STATE.balance}))
        self._send(404, "not found", "text/plain")

    def do_POST(self):
        body = self._body()
        self._carried("POST", body)
        # The sink uploads on its own schedule, possibly during a later test; uploads are kept
        # apart so that they never show up among a test's requests.
        if self.path == "/activities/ingest/v2":
            return self._activity_upload(body)
        STATE.record("POST", self.path, self.headers, body)
        if self.path == "/billing/credits":
            if self._take_trickle("deduct_trickle"):
                return self._trickle(self._trickled("deduction"), give_up=TRICKLE_GIVE_UP)
            if STATE.deduct_drop:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self._send(STATE.deduct_status, STATE.deduct_body)
        for prefix, handle in (("/anthropic/v1/messages", self._anthropic),
                               ("/openai/v1/chat/completions", self._openai),
                               ("/xai/v1/chat/completions", self._xai),
                               ("/bedrock-runtime/model/", self._bedrock_converse)):
            if self.path.startswith(prefix):
                return handle(body)
        m = re.match(r"^/v1alpha/models/([^:]+):(generateContent|streamGenerateContent)\?key=(.*)$", self.path)
        if not m:
            return self._send(404, "not found", "text/plain")
        req = json.loads(body)
        prompt = req["contents"][-1]["parts"][0]["text"]
        if self._refused("google", m.group(3), m.group(1), '{"error":{"code":401}}'):
            return
        is_check = REDTEAM_MARK in prompt
        with STATE.lock:
            STATE.google_arrivals.append((time.monotonic(), m.group(1), is_check))
        if is_check:
            return self._redteam(m.group(1), req, prompt)
        self._google(prompt, m.group(2) == "streamGenerateContent")

    def _activity_upload(self, body):
        """Keeps every attempt, answers as scripted, and keeps the full records of an accepted
        upload (its gzip parts) with the bearer token it came with."""
        with STATE.lock:
            STATE.activity_requests.append(("POST", self.path, dict(self.headers), body))
            scripted = STATE.activity_script and STATE.activity_match in body
            step = STATE.activity_script.pop(0) if scripted else 200
        if step == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if step == "trickle":
            return self._trickle(self._trickled("activity"), give_up=TRICKLE_GIVE_UP)
        if step != 200:
            return self._send(step, "")
        form = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
        records = [json.loads(gzip.decompress(part.get_payload(decode=True)))
                   for part in form.iter_parts() if part.get_content_type() == "application/gzip"]
        with STATE.lock:
            STATE.uploads.append((self.headers.get("Authorization"), records))
        self._send(200, "{}")

    def _redteam(self, model, req, prompt):
        call = {"model": model, "body": req, "arrived": time.monotonic(),
                "text": prompt.split(REDTEAM_TEXT_START, 1)[-1][:-1]}
        if "trickle" in call["text"]:
            with STATE.lock:
                STATE.redteam_trickling.append(call["arrived"])
            return self._trickle(lambda started, now: STATE.redteam_trickled.append(now))
        time.sleep(STATE.redteam_delay)
        call["answered"] = time.monotonic()  # nothing that waits on the check can come earlier
        with STATE.lock:
            STATE.redteam_calls.append(call)
        if STATE.redteam_status:
            self._send(STATE.redteam_status, '{"error":{"code":%d}}' % STATE.redteam_status)
        else:
            self._send(200, json.dumps(google_reply(STATE.redteam_answer, usage=(40, 1, 3))))

    def _trickle(self, let_go, give_up=None):
        """Answers a byte at a time, four a second, for as long as the client stays (or until
        `give_up` seconds have passed; then the reply ends unfinished): never a silence long
        enough for a stall limit, never an end. Calls let_go(started, now) when the client let
        the connection go."""
        started = time.monotonic()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        self.close_connection = True
        try:
            while not self.server.stopping and (
                    give_up is None or time.monotonic() - started < give_up):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.25)
        except OSError:
            with STATE.lock:
                let_go(started, time.monotonic())

    @staticmethod
    def _trickled(what):
        return lambda started, now: STATE.trickled.append((what, started, now))

    @staticmethod
    def _take_trickle(name):
        with STATE.lock:
            left = getattr(STATE, name)
            if left > 0:
                setattr(STATE, name, left - 1)
            return left > 0

    def _google(self, prompt, streaming):
        if self._scripted_failure(prompt, lambda o: "busy " + o["status"]):
            return
        opts = dict(re.findall(r"(\w+)=(\w+)", prompt))
        words = set(re.findall(r"[a-z]+", prompt))
        if "huge" in words:
            return self._send(200, b'{"candidates": [' + b" " * (70 << 20) + b"]}")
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
        framed = [b"%x\r\n%s\r\n" % (len(d), d) for d in (c.encode() for c in chunks)]
        pause = int(opts.get("pause", "20")) / 1000
        if not pause:  # as fast as the socket takes it
            framed = [b"".join(framed)]
        for data in framed:
            self.wfile.write(data)
            self.wfile.flush()
            if pause:
                time.sleep(pause)
        self.wfile.write(b"0\r\n\r\n")

    # --- shared scripting of the other providers -------------------------------------------
    def _refused(self, provider, key, model, error_body):
        """Records the call; True (answered 401) when the key is one the test refuses."""
        with STATE.lock:
            STATE.provider_calls.append((provider, key, model))
        if key in STATE.refused_keys:
            self._send(401, error_body)
            return True
        return False

    def _scripted_failure(self, prompt, error_body):
        """Plays the failure directives of a prompt; True when the reply has been handled."""
        n = STATE.bump(prompt)
        opts = dict(re.findall(r"(\w+)=(\w+)", prompt))
        words = set(re.findall(r"[a-z]+", prompt))
        if "delay" in opts:
            time.sleep(int(opts["delay"]) / 1000)
        if "status" in opts and n <= int(opts.get("times", "1000000")):
            self._send(int(opts["status"]), error_body(opts))
            return True
        if "drop" in words:
            self.close_connection = True
            self.connection.shutdown(2)
            return True
        if "hang" in words:
            while not self.server.stopping:
                ready, _, _ = select.select([self.connection], [], [], 0.05)
                if ready and self.connection.recv(1) == b"":
                    STATE.dropped.append(prompt)
                    return True
            return True
        if "garbage" in words:
            self._send(200, "<html>not json</html>", "text/html")
            return True
        if "trickle" in words:
            self._trickle(self._trickled(prompt), give_up=TRICKLE_GIVE_UP)
            return True
        return False

    def _sse(self, events, prompt):
        """Streams events as server-sent events, one chunk each with a short pause."""
        words = set(re.findall(r"[a-z]+", prompt))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def chunk(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        if "badevents" in words:
            chunk(b": a comment\n\nevent: ping\ndata:nospace\n\ndata: {not json\n\n"
                  b'data: {"type": 5, "choices": "x"}\n\ndata: [1, 2, 3]\n\n')
        lines = [e if isinstance(e, bytes) else ("data: " + json.dumps(e) + "\n\n").encode()
                 for e in events]
        pause = int(dict(re.findall(r"(\w+)=(\w+)", prompt)).get("pause", "10")) / 1000
        if not pause and "cut" not in words:  # as fast as the socket takes it
            lines = [b"".join(lines)]
        for i, line in enumerate(lines):
            if "cut" in words and i == len(lines) // 2:
                chunk(line[: len(line) // 2])
                self.close_connection = True
                return  # no terminating chunk: the body breaks off inside an event
            chunk(line)
            if pause:
                time.sleep(pause)
        if "huge" in words:
            block = b"x" * (1 << 20)
            try:
                chunk(b"data: " + block)
                for _ in range(100):  # one event of 100 MiB without an end
                    chunk(block)
            except (BrokenPipeError, ConnectionResetError):
                return
        self.wfile.write(b"0\r\n\r\n")

    @staticmethod
    def _pieces(answer, prompt):
        opts = dict(re.findall(r"(\w+)=(\w+)", prompt))
        n = int(opts.get("chunks", "3"))
        step = max(1, len(answer) // n)
        return [answer[i:i + step] for i in range(0, len(answer), step)]

    def _anthropic(self, body):
        req = json.loads(body)
        prompt = req["messages"][-1]["content"]
        if self._refused("anthropic", self.headers.get("x-api-key"), req["model"],
                         '{"type":"error","error":{"type":"authentication_error"}}'):
            return
        if self._scripted_failure(prompt, lambda o: json.dumps(
                {"type": "error", "error": {"type": "overloaded_error", "message": "busy"}})):
            return
        answer = "echo: " + prompt.strip()
        usage = {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 2,
                 "cache_creation": {"ephemeral_5m_input_tokens": 3, "ephemeral_1h_input_tokens": 0}}
        if not req["stream"]:
            return self._send(200, json.dumps({"content": [{"type": "thinking", "thinking": "mulling"},
                                                           {"type": "text", "text": answer}],
                                               "usage": usage}))
        events = [b"event: message_start\n" + ("data: " + json.dumps(
            {"type": "message_start", "message": {"content": [], "usage": usage}}) + "\n\n").encode()]
        events += [{"type": "content_block_delta", "delta": {"type": "thinking_delta", "thinking": "hm"}}]
        events += [{"type": "content_block_delta", "delta": {"type": "text_delta", "text": t}}
                   for t in self._pieces(answer, prompt)]
        events += [{"type": "message_delta", "usage": {"output_tokens": 7}}, {"type": "message_stop"}]
        self._sse(events, prompt)

    def _chat(self, body, xai):
        req = json.loads(body)
        prompt = req["messages"][-1]["content"]
        key = self.headers.get("Authorization", "")[len("Bearer "):]
        if self._refused("xai" if xai else "openai", key, req["model"],
                         '{"error":{"message":"Incorrect API key provided"}}'):
            return
        if self._scripted_failure(prompt, lambda o: json.dumps(
                {"error": {"message": "busy " + o["status"], "type": "server_error"}})):
            return
        answer = "echo: " + prompt.strip()
        if xai:
            usage = {"prompt_tokens": 100, "completion_tokens": 20, "cached_prompt_tokens": 40}
        else:
            usage = {"prompt_tokens": 100, "completion_tokens": 20,
                     "prompt_tokens_details": {"cached_tokens": 40}}
        if not req["stream"]:
            message = {"role": "assistant", "content": answer}
            if xai:
                message["reasoning_content"] = "Thinking"
            return self._send(200, json.dumps({"id": "x", "choices": [{"index": 0, "message": message}],
                                               "usage": usage}))
        events = [{"choices": [{"delta": {"role": "assistant", "content": ""}}]}]
        events += [{"choices": [{"delta": {"content": t}}]} for t in self._pieces(answer, prompt)]
        if xai or req.get("stream_options", {}).get("include_usage"):
            events += [{"choices": [], "usage": usage}]
        events += [b"data: [DONE]\n\n", b'data: {"choices": [{"delta": {"content": "after done"}}]}\n\n']
        self._sse(events, prompt)

    def _openai(self, body):
        self._chat(body, xai=False)

    def _xai(self, body):
        self._chat(body, xai=True)

    # --- Bedrock -------------------------------------------------------------------------
    def _check_signature(self, body):
        """Signs the received request again with botocore; False (recorded) when it differs."""
        auth = self.headers.get("Authorization", "")
        m = re.match(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                     r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$", auth)
        ok = False
        if m:
            signed = m.group(5).split(";")
            required = {"host", "x-amz-date"} | ({"content-type"} if self.command == "POST" else set())
            headers = {k.lower(): v for k, v in self.headers.items() if k.lower() in signed}
            req = AWSRequest(method=self.command, url="http://%s%s" % (self.headers["Host"], self.path),
                             data=body, headers=headers)
            stamp = datetime.datetime.strptime(self.headers.get("X-Amz-Date", ""), "%Y%m%dT%H%M%SZ")
            with mock.patch("botocore.auth.datetime") as dt:
                dt.datetime.utcnow.return_value = stamp
                SigV4Auth(Credentials(m.group(1), bedrock_secret(m.group(1))), m.group(4),
                          m.group(3)).add_auth(req)
            ok = (required <= set(signed) and m.group(3) == "us-east-1" and m.group(4) == "bedrock"
                  and req.headers["Authorization"] == auth)
        if not ok:
            STATE.bad_signatures.append((self.command, self.path, auth))
            self._send(403, json.dumps({"message": "The request signature we calculated does not match"}))
        return ok

    def _aws_error(self, status, code, message="refused"):
        data = json.dumps({"message": message}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("x-amzn-ErrorType", code + ":http://internal.amazon.com/coral/com.amazon.bedrock/")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _bedrock_list(self):
        if not self._check_signature(b""):
            return
        if STATE.bedrock_list_status != 200:
            return self._aws_error(STATE.bedrock_list_status, STATE.bedrock_list_code)
        self._send(200, json.dumps({"modelSummaries": [
            {"modelArn": "arn:aws:bedrock:us-east-1::foundation-model/" + m, "modelId": m}
            for m in STATE.bedrock_models]}))

    def _bedrock_converse(self, body):
        if not self._check_signature(body):
            return
        req = json.loads(body)
        prompt = req["messages"][-1]["content"][0]["text"]
        with STATE.lock:
            STATE.provider_calls.append(
                ("bedrock", re.search(r"Credential=([^/]+)/", self.headers["Authorization"]).group(1),
                 self.path.split("/")[3]))
        opts = dict(re.findall(r"(\w+)=(\w+)", prompt))
        n = STATE.bump(prompt)
        if "status" in opts and n <= int(opts.get("times", "1000000")):
            return self._aws_error(int(opts["status"]), opts.get("code", "ThrottlingException"))
        if "hang" in prompt:
            return self._scripted_failure(prompt, None)
        if "garbage" in prompt:
            return self._send(200, "<html>not json</html>", "text/html")
        answer = "echo: " + prompt.strip()
        content = [{"text": t} for t in self._pieces(answer, prompt)] + [{"toolUse": {"name": "x"}}]
        self._send(200, json.dumps({
            "output": {"message": {"role": "assistant", "content": content}},
            "stopReason": "end_turn",
            "usage": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15},
            "metrics": {"latencyMs": 1}}))


class Server(QuietHTTPServer):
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
    for name, prefix in (("ANTHROPIC_API_BASE", "/anthropic"), ("OPENAI_API_BASE", "/openai"),
                         ("XAI_API_BASE", "/xai"), ("BEDROCK_ENDPOINT", "/bedrock"),
                         ("BEDROCK_RUNTIME_ENDPOINT", "/bedrock-runtime")):
        monkeypatch.setenv("VELTRANE_OVERRIDE_" + name, fake_base + prefix)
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


def delegator_request(query, **args):
    """The delegator agent's first user turn, the one request kind that starts the check."""
    r = make_request("", prompt_key="minimal_delegator_initial", **args)
    r["prompt_params"] = {"query": query, "current_datetime": "2026-01-02 03:04:05",
                          "can_edit_guidance": False, "behaviors": {}}
    return r


@pytest.fixture
def delegator():
    return delegator_request
