"""A proxy from the environment never carries the module's requests to loopback peers (the
product API and the providers of a dev build): they would cross it in clear text with the
bearer credential and the provider key."""
import asyncio
import http.server
import threading

import ondrix
from repo_conftest import QuietHTTPServer


class CountingProxy(http.server.BaseHTTPRequestHandler):
    """Counts what it is asked to carry and carries nothing."""

    seen = []

    def log_message(self, *args):
        pass

    def refuse(self):
        self.seen.append(self.requestline)
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_CONNECT = refuse


def test_loopback_peers_are_reached_directly_whatever_proxy_the_environment_names(
        fake, req, monkeypatch):
    proxy = QuietHTTPServer(("127.0.0.1", 0), CountingProxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    try:
        url = "http://127.0.0.1:%d" % proxy.server_address[1]
        for name in ("http_proxy", "https_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, url)

        async def main():
            return await ondrix.py_call_llm("user-behind-a-proxy", [req("hello through no proxy")])

        (r,) = asyncio.run(main())["responses"]
        assert r["is_error"] is False, r["errors"]
        assert CountingProxy.seen == []
        paths = [p for _, p, _, _ in fake.requests]
        assert "/billing/credits" in paths and any(p.startswith("/v1alpha/") for p in paths), paths
    finally:
        proxy.shutdown()
        proxy.server_close()
