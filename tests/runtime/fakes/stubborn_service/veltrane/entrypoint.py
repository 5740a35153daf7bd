import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_stop = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        body = json.dumps({"status": "ok"}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_server():
    if os.environ.get("VELTRANE_TEST_SERVICE_MODE") == "raise":
        raise RuntimeError("service cannot start")
    port = int(os.environ["VELTRANE_OVERRIDE_SERVICE_PORT"])
    server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()  # never returns: the trigger below is ignored


def trigger_shutdown():
    _stop.set()
