"""Helpers of the desktop end-to-end tests: window geometry, pixels, closing a window."""
import ctypes
import hashlib
import os
import pathlib
import re
import subprocess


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
