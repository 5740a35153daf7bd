"""Helpers of the desktop end-to-end tests: window geometry, pixels, closing a window."""
import ctypes
import hashlib
import os
import pathlib
import re
import signal
import subprocess

from repo_conftest import QuietHTTPServer, wait_until


def window_geometry(display):
    """(x, y, width, height, window id) of the top-level window named Veltrane."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if '"Veltrane"' in line and "+" in line and line.strip().split()[1] == '"Veltrane":':
            parts = line.split()
            size = next(p for p in parts if "x" in p and "+" in p)
            dims, x, y = size.split("+")[0], size.split("+")[1], size.split("+")[2]
            w, h = dims.split("x")
            return int(x), int(y), int(w), int(h), int(parts[0], 16)
    raise AssertionError(f"no Veltrane window:\n{out}")


def pixel(image, x, y):
    out = subprocess.run(["convert", str(image), "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    return re.search(r"#([0-9A-Fa-f]{6})", out.splitlines()[-1]).group(1).upper()


def screenshot(display, path):
    subprocess.run(["import", "-window", "root", str(path)], env={**os.environ, "DISPLAY": display},
                   check=True, capture_output=True)
    return path


def close_window(display, window_id):
    """What a window manager does when the user closes a window: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    assert dpy, "cannot open the display"
    protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = protocols
    event.xclient.format = 32
    event.xclient.data[0] = delete
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XFlush(dpy)
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay(dpy)


# The width the test gives the window to tell the page "go on": a page script waits for it with
# RESIZED (below), so the page acts only once the test has done its part.
GO_WIDTH = 1234
RESIZED = f"await until(() => window.innerWidth === {GO_WIDTH});"


def tell_page_to_go_on(display):
    """Resizes the program's window to GO_WIDTH; a page script that awaits RESIZED then goes on."""
    *_, window_id = window_geometry(display)
    subprocess.run(["xdotool", "windowsize", str(window_id), str(GO_WIDTH), "700"],
                   env={**os.environ, "DISPLAY": display}, check=True, capture_output=True)


def app_version(build_dir):
    header = pathlib.Path(build_dir) / "generated" / "veltrane" / "settings_generated.h"
    for line in header.read_text().splitlines():
        if line.startswith("#define VELTRANE_APP_VERSION"):
            return line.split('"')[1]
    raise AssertionError("no app version in the build")


def expected_machine_id():
    return hashlib.sha256(b"hw:abc|hwserial:|mb:").hexdigest()


class ForeignSite:
    """A site of another origin on 127.0.0.1 that records every request it gets (path with its
    query, and the method) and answers GETs from routes: path without query -> (status, headers,
    body); any other path gets page."""

    def __init__(self, page=b"<!doctype html><p>foreign</p>", routes=None):
        import http.server
        import threading
        self.requests, self.posts = [], []
        self.routes = dict(routes or {})
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                status, headers, body = site.routes.get(
                    self.path.split("?")[0], (200, {"Content-Type": "text/html"}, page))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                site.posts.append((self.path, self.rfile.read(int(self.headers["Content-Length"])).decode()))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = QuietHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def tree(root):
    """Every file under root, by relative path, with its bytes."""
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


# Steps of a page script in turn with the test: the page awaits step(n) (STEP defines it), the
# test lets it go on with tell_page_step(display, n) once it has seen what the step before did.
STEP = "const step = (n) => until(() => window.innerWidth === 1000 + n);"


def tell_page_step(display, n):
    *_, window_id = window_geometry(display)
    subprocess.run(["xdotool", "windowsize", str(window_id), str(1000 + n), "700"],
                   env={**os.environ, "DISPLAY": display}, check=True, capture_output=True)


def click_window(display, x=300, y=300):
    """A click of the user's (through the X server, as a mouse gives it) into the window."""
    *_, window_id = window_geometry(display)
    subprocess.run(["xdotool", "mousemove", "--window", str(window_id), str(x), str(y), "click", "1"],
                   env={**os.environ, "DISPLAY": display}, check=True, capture_output=True)


SIGNAL_BITS = {signal.SIGTERM: 1 << (signal.SIGTERM - 1), signal.SIGINT: 1 << (signal.SIGINT - 1)}


def proc_file(pid, name):
    """A /proc file of the process; empty while it cannot be read (mid-exec, or ended)."""
    try:
        return pathlib.Path(f"/proc/{pid}/{name}").read_bytes()
    except OSError:
        return b""


def caught_signals(pid):
    """The handled-signal mask of a process, 0 while it cannot be read."""
    found = re.search(rb"^SigCgt:\s*([0-9a-f]+)", proc_file(pid, "status"), re.M)
    return int(found.group(1), 16) if found else 0


def wait_for_signal_handlers(program):
    """Until the recording handlers are in (the program's preinit function puts them in)."""
    both = SIGNAL_BITS[signal.SIGTERM] | SIGNAL_BITS[signal.SIGINT]
    wait_until(lambda: program.proc.poll() is not None or caught_signals(program.proc.pid) & both == both,
               "signal handlers", 60, interval=0.001)
    assert program.proc.poll() is None, program.proc.returncode
