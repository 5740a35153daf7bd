"""A scripted stand-in for the product API, the analytics capture endpoint and the update server,
on 127.0.0.1: each POST or release check takes the next step of its script; everything it got is
recorded."""
import http.server
import json
import threading
import time

from repo_conftest import QuietHTTPServer


class FakeCloud:
    def __init__(self):
        self.lock = threading.Lock()
        self.auth_script = []      # (status, body bytes) | "hang" | "drop"
        self.release_script = []   # (status, body bytes)
        self.packages = {}         # path -> (bytes, declared length or None)
        self.auth_requests = []    # (path, parsed body)
        self.captures = []
        self.hang_seconds = 3
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body, length=None, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.path == "/capture/":
                    with cloud.lock:
                        cloud.captures.append(json.loads(body))
                    return self._send(200, b'{"status":1}')
                with cloud.lock:
                    cloud.auth_requests.append((self.path, json.loads(body)))
                    step = cloud.auth_script.pop(0) if cloud.auth_script else (500, b"unscripted")
                if step == "hang":
                    time.sleep(cloud.hang_seconds)
                    self.close_connection = True
                    return
                if step == "drop":
                    self.close_connection = True
                    return
                status, payload = step
                if isinstance(payload, int):  # a reply of that many bytes
                    self.send_response(status)
                    self.send_header("Content-Length", str(payload))
                    self.end_headers()
                    chunk = b"x" * (1 << 20)
                    try:
                        for _ in range(payload >> 20):
                            self.wfile.write(chunk)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                self._send(status, payload)

            def do_GET(self):
                if self.path.startswith("/releases/check/"):
                    with cloud.lock:
                        cloud.release_checks.append(self.path)
                        status, body = cloud.release_script.pop(0) if cloud.release_script else (204, b"")
                    return self._send(status, body)
                if self.path in cloud.packages:
                    data, declared = cloud.packages[self.path]
                    self._send(200, data, declared, "application/octet-stream")
                    if declared is not None and declared != len(data):
                        self.close_connection = True
                    return
                self._send(404, b"")

        self.release_checks = []
        self.server = QuietHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
