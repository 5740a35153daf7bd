"""Streamed deltas into a Python callback: ondrix.py_call_llm on a chat-completions stream, beside
a plain Python peer that reads the same stream from the same fake with httpx and splits the lines
by hand.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_stream.py [rounds]

The fake runs in a process of its own and sends one stream of DELTAS small content chunks as
OpenAI shapes them. Each figure is the wall time of a whole call divided by the deltas it
delivered to a synchronous callback (target: ondrix <= 1.5x the httpx peer). Rounds alternate
between the two, and the medians are printed.
"""
import asyncio
import http.server
import json
import multiprocessing
import os
import socketserver
import sys
import time

DELTAS = 20000
WORDS = ["The ", "table ", "has ", "twelve ", "columns", ", and ", "\u00e9t\u00e9 "]


def stream_body():
    out = [b'data: {"id":"chatcmpl-1","object":"chat.completion.chunk",'
           b'"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]}\n\n']
    for i in range(DELTAS - 1):
        chunk = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": "gpt-5-nano",
                 "choices": [{"index": 0, "delta": {"content": WORDS[i % len(WORDS)]},
                              "finish_reason": None}]}
        out.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    out.append(b'data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20}}\n\n')
    out.append(b"data: [DONE]\n\n")
    return b"".join(out)


KEYS = json.dumps({"is_custom_keys": True,
                   "providers": {"openai": {"api_key": "k", "key_origin": "custom"}}}).encode()


def serve(port_out):
    body = stream_body()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(KEYS)))
            self.end_headers()
            self.wfile.write(KEYS)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    port_out.put(server.server_address[1])
    server.serve_forever()


def peer_round(base):
    """httpx reading the stream, lines split by hand, each chunk decoded: the Python floor."""
    import httpx

    received = [0]

    def cb(text):
        received[0] += 1

    body = {"model": "gpt-5-nano", "messages": [{"role": "user", "content": "hi"}],
            "stream": True}
    t0 = time.perf_counter()
    with httpx.Client() as client:
        with client.stream("POST", base + "/v1/chat/completions", json=body) as r:
            rest = b""
            for piece in r.iter_bytes():
                lines = (rest + piece).split(b"\n")
                rest = lines.pop()
                for line in lines:
                    if line.endswith(b"\r"):
                        line = line[:-1]
                    if not line.startswith(b"data: "):
                        continue
                    payload = line[6:]
                    if payload == b"[DONE]":
                        break
                    chunk = json.loads(payload)
                    choices = chunk.get("choices") or []
                    if choices:
                        text = choices[0].get("delta", {}).get("content")
                        if text is not None:
                            cb(text)
    elapsed = time.perf_counter() - t0
    assert received[0] == DELTAS, received[0]
    return elapsed / DELTAS


def ondrix_round(ondrix):
    received = [0]

    def cb(text):  # synchronous: returns None, nothing is awaited
        received[0] += 1

    request = {"prompt_key": "message", "prompt_params": {"content": "hi"},
               "args": {"agent_driver": "bench"}}

    async def call():
        t0 = time.perf_counter()
        out = await ondrix.py_call_llm("bench-user", [request], [cb])
        elapsed = time.perf_counter() - t0
        assert not out["responses"][0]["is_error"], out["responses"][0]
        return elapsed

    elapsed = asyncio.run(call())
    assert received[0] == DELTAS, received[0]
    return elapsed / DELTAS


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    ports = multiprocessing.get_context("fork").Queue()
    fake = multiprocessing.get_context("fork").Process(target=serve, args=(ports,), daemon=True)
    fake.start()
    base = "http://127.0.0.1:%d" % ports.get(timeout=30)
    os.environ["VELTRANE_OVERRIDE_PRODUCT_API_BASE"] = base
    os.environ["VELTRANE_OVERRIDE_OPENAI_API_BASE"] = base
    import ondrix

    # the library's console log lines go to standard output: keep them out of the figures
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    ours, peer = [], []
    try:
        ondrix_round(ondrix)  # warm-up: key fetch, runtime start
        peer_round(base)
        for _ in range(rounds):
            ours.append(ondrix_round(ondrix))
            peer.append(peer_round(base))
    finally:
        os.dup2(saved, 1)
        fake.terminate()
    ours.sort()
    peer.sort()
    o, p = ours[len(ours) // 2] * 1e6, peer[len(peer) // 2] * 1e6
    print("per delta, %d deltas, %d rounds, load %.1f: ondrix %.2f us, httpx peer %.2f us, "
          "ratio %.2f" % (DELTAS, rounds, os.getloadavg()[0], o, p, o / p))


if __name__ == "__main__":
    main()
