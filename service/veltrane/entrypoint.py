"""Entry points the desktop program calls: `start_server()` on its service thread, and
`trigger_shutdown()` from its shutdown path."""

import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from veltrane import lms, wire

PRODUCTION_PORT = 8742
DEVELOPMENT_PORT = 8743
PRODUCTION_BUILD_TYPES = ("prod-release", "prod-debug", "prod-local")

_lock = threading.Lock()
_server = None
_stop_requested = threading.Event()


def build_stamp():
    """The desktop's build record, or None when the service runs on its own."""
    return sys.modules.get("veltrane.desktop_build_stamp")


def embedded() -> bool:
    return os.environ.get("VELTRANE_EMBEDDED") == "true"


def service_port() -> int:
    stamp = build_stamp()
    build_type = getattr(stamp, "BUILD_TYPE", "dev") if stamp else "dev"
    if build_type in PRODUCTION_BUILD_TYPES:
        return PRODUCTION_PORT
    override = os.environ.get("VELTRANE_OVERRIDE_SERVICE_PORT", "")
    return int(override) if override.isdigit() else DEVELOPMENT_PORT


def _stamp_dict():
    """The build stamp's attributes in the order the desktop set them."""
    stamp = build_stamp()
    if stamp is None:
        return None
    return {n: v for n, v in vars(stamp).items() if not n.startswith("_")}


def _info():
    return {
        "version": __import__("veltrane").__version__,
        "embedded": embedded(),
        "build_stamp": _stamp_dict(),
        "ondrix": lms.ondrix() is not None,
        "thread": threading.current_thread().name,
        "sys_path_0": sys.path[0] if sys.path else None,
        "pythonhome": os.environ.get("PYTHONHOME"),
        "boot_timer_ms": os.environ.get("VELTRANE_BOOT_TIMER_MS"),
    }


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the desktop owns the console
        pass

    def _json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            self._json(200, {"status": "ok"})
        elif path == "/info":
            self._json(200, _info())
        elif path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            self._websocket()
        else:
            self._json(404, {"error": f"There is no page at {path} on this service: it answers "
                                      "/health, /info and /ws."})

    def _websocket(self):
        key = self.headers.get("Sec-WebSocket-Key")
        if not key:
            self._json(400, {"error": "missing Sec-WebSocket-Key"})
            return
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", wire.accept_key(key))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            while not _stop_requested.is_set():
                opcode, payload = wire.read_frame(self.rfile)
                if opcode == wire.OP_CLOSE:
                    self.wfile.write(wire.encode_frame(wire.OP_CLOSE, payload[:2]))
                    return
                if opcode == wire.OP_PING:
                    self.wfile.write(wire.encode_frame(wire.OP_PONG, payload))
                elif opcode in (wire.OP_TEXT, wire.OP_BINARY):
                    self.wfile.write(wire.encode_frame(opcode, payload))  # echo
                self.wfile.flush()
        except (EOFError, ConnectionError, wire.ProtocolError):
            return


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_server():
    """Runs the service until `trigger_shutdown()`; returns when it has stopped."""
    global _server
    server = _Server(("127.0.0.1", service_port()), _Handler)
    with _lock:
        _server = server
        if _stop_requested.is_set():  # asked to stop before it was up
            server.server_close()
            _server = None
            _stop_requested.clear()
            return
    # Signals belong to the desktop program when the service runs inside it.
    if not embedded() and threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: trigger_shutdown())
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        with _lock:
            _server = None
            _stop_requested.clear()


def trigger_shutdown():
    """Asks the running service to stop and returns without waiting for it."""
    with _lock:
        _stop_requested.set()
        server = _server
    if server is not None:
        threading.Thread(target=server.shutdown, name="veltrane-shutdown", daemon=True).start()


if __name__ == "__main__":
    start_server()
