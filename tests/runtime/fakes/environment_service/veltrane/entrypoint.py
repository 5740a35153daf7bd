import ctypes
import json
import os
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NAME = "VELTRANE_BOOT_TIMER_MS"
ADDRESS = os.environ.get("VELTRANE_TEST_SERVICE_ADDRESS", "127.0.0.1")
_server = None
_lock = threading.Lock()


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        body = b'{"status": "ok"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def _seen():
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    libc.getenv.argtypes = [ctypes.c_char_p]
    native = libc.getenv(NAME.encode())
    child = subprocess.run(["/bin/sh", "-c", f'printf %s "${{{NAME}-(unset)}}"'],
                           capture_output=True, text=True, check=True).stdout
    return {"os_environ": os.environ.get(NAME), "getenv": native.decode() if native else None,
            "child": child}


class _Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in ADDRESS else socket.AF_INET

    def server_bind(self):
        if self.address_family == socket.AF_INET6:  # that address only
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


def start_server():
    global _server
    if "VELTRANE_TEST_ENV_REPORT" in os.environ:
        with open(os.environ["VELTRANE_TEST_ENV_REPORT"], "w") as f:
            json.dump(_seen(), f)
    server = _Server((ADDRESS, int(os.environ["VELTRANE_OVERRIDE_SERVICE_PORT"])), _Handler)
    with _lock:
        _server = server
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()


def trigger_shutdown():
    with _lock:
        server = _server
    if server is not None:
        threading.Thread(target=server.shutdown, daemon=True).start()
