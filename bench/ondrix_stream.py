"""Streamed deltas into a synchronous Python callback: ondrix.py_call_llm on a chat-completions
stream, beside a plain Python reader of the same stream from the same fake (httpx streaming, the
SSE lines split by hand, json.loads per payload, the same callback), both in one process.

    PYTHONPATH=build/python .venv-test/bin/python bench/ondrix_stream.py [--rounds N] [--runs N]
        [--compare OTHER_BUILD_DIR ...]

The fake runs in a process of its own and writes one stream of DELTAS OpenAI chat-completions
deltas as fast as they are read. Each figure is the wall time of a whole call divided by the
deltas it delivered (target: ondrix at or below the plain reader). A run is one process that
alternates the two sides for `rounds` rounds and gives their medians; runs repeat, and the lowest
run median of each side is printed with the load. With --compare, the runs alternate between this
build and the other builds (their `python` folders), all against the same fake.
"""
import asyncio
import http.server
import json
import multiprocessing
import os
import socketserver
import sys
import time

DELTAS = 50000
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


def child(base, rounds):
    """One run: both sides alternated in this process; prints their medians in microseconds."""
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
    ours.sort()
    peer.sort()
    print("RUN %.3f %.3f" % (ours[len(ours) // 2] * 1e6, peer[len(peer) // 2] * 1e6), flush=True)


def main():
    import argparse
    import subprocess

    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--compare", nargs="*", default=[])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.rounds)

    ports = multiprocessing.get_context("fork").Queue()
    fake = multiprocessing.get_context("fork").Process(target=serve, args=(ports,), daemon=True)
    fake.start()
    base = "http://127.0.0.1:%d" % ports.get(timeout=30)
    here = os.environ.get("PYTHONPATH", "")
    builds = [("this build", here)] + [
        (d, os.pathsep.join([os.path.join(os.path.abspath(d), "python")] +
                            [p for p in here.split(os.pathsep) if p and "build" not in p]))
        for d in a.compare]
    runs = {name: [] for name, _ in builds}
    loads = []
    try:
        for _ in range(a.runs):
            for name, path in builds:  # alternated, so a busier moment hits every build alike
                env = dict(os.environ, PYTHONPATH=path)
                out = subprocess.run([sys.executable, __file__, "--child", base,
                                      "--rounds", str(a.rounds)],
                                     env=env, capture_output=True, text=True, check=True)
                line = [l for l in out.stdout.splitlines() if l.startswith("RUN ")][-1]
                runs[name].append(tuple(map(float, line.split()[1:])))
                loads.append(os.getloadavg()[0])
    finally:
        fake.terminate()
    print("per delta, %d deltas, %d runs of %d rounds, load %.1f-%.1f (lowest run medians):"
          % (DELTAS, a.runs, a.rounds, min(loads), max(loads)))
    for name, _ in builds:
        o = min(r[0] for r in runs[name])
        p = min(r[1] for r in runs[name])
        print("  %s: ondrix %.2f us, plain reader %.2f us, ratio %.2f"
              % (name, o, p, o / p))


if __name__ == "__main__":
    main()
