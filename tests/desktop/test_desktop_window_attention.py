"""End-to-end check of what a link does to a minimised main window, on a display of its own with
a window manager (twm), since minimising needs one: the window is restored, and its attention
request (the urgency hint) is gone once it has the focus; a window that has the focus gets none.
The handler asks for the focus just before the attention, so here the hint may live only for an
instant; the layer's own test (lib/webview/tests/window_test.cpp) holds the focus back and checks
it is set."""
import os
import shutil
import subprocess

import pytest

from repo_conftest import wait_until

LINK_BODY = r"""
await window.__VELTRANE__.event.listen("deep-link://new-url", (e) => report("link", e.payload));
await report("listening", null);
"""


def _x(display, *args):
    return subprocess.run(list(args), env={**os.environ, "DISPLAY": display}, capture_output=True,
                          text=True, timeout=30)


# Fonts that Xvfb always has, new windows placed at once (twm otherwise waits for the pointer,
# holding the server) and no server grabs.
TWMRC = "".join(f'{kind}Font "fixed"\n' for kind in ("Title", "Resize", "Menu", "Icon", "IconManager")) + \
    'RandomPlacement\nUsePPosition "on"\nNoGrabServer\n'
URGENCY_HINT = 1 << 8  # of the WM_HINTS flags (ICCCM)


@pytest.fixture
def managed_display(tmp_path, xvfb):
    """A private Xvfb with twm managing its windows. A server that goes before twm has taken it
    in (seen on machines running many servers at once) is replaced by a new one, a few times."""
    if not shutil.which("twm"):
        pytest.skip("twm is not installed")
    (tmp_path / "twmrc").write_text(TWMRC)
    seen = []
    for attempt in range(5):
        log = tmp_path / f"xvfb-{attempt}.log"
        server, display = xvfb(log)
        wm_log = tmp_path / f"twm-{attempt}.log"
        with open(wm_log, "wb") as wm_output:
            wm = subprocess.Popen(["twm", "-display", display, "-f", str(tmp_path / "twmrc")],
                                  env={**os.environ, "LANG": "C"}, stdout=wm_output,
                                  stderr=subprocess.STDOUT)
        try:
            # twm makes its icon manager once it redirects the root's windows: a window the
            # program maps before then would be nobody's to manage.
            wait_until(lambda: wm.poll() is not None or "TWM Icon Manager" in
                   _x(display, "xwininfo", "-root", "-tree").stdout, "window manager")
            if wm.poll() is None:
                yield display
                return
            seen.append(f"{display}: twm ended ({wm.returncode}): {wm_log.read_text(errors='replace')}"
                        f"; the server {'ended' if server.poll() is not None else 'runs'}: "
                        f"{log.read_text(errors='replace')}")
        finally:
            if wm.poll() is None:
                wm.terminate()
                wm.wait(10)
            server.terminate()
            server.wait(10)
    raise AssertionError("no display with a window manager: " + "\n".join(seen))


def _window(display):
    """The main window (xdotool's search ignores case, and GTK's hidden leader is "veltrane")."""
    for window in _x(display, "xdotool", "search", "--name", "^Veltrane$").stdout.split():
        if '"Veltrane"' in _x(display, "xwininfo", "-id", window).stdout:
            return window
    return None


def _managed(display, window):
    """twm has taken the window in (it sits in a frame of twm's, not on the root)."""
    tree = _x(display, "xwininfo", "-id", window, "-tree").stdout
    return "Parent window id" in tree and "(the root window)" not in tree.split("Parent window id")[1].splitlines()[0]


def _map_state(display, window):
    for line in _x(display, "xwininfo", "-id", window).stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return ""


HINT_FLAGS = ["-f", "WM_HINTS", "32x", " $0\n", "WM_HINTS"]


def _hint_flags(line):
    """The flags of one WM_HINTS line of xprop ("WM_HINTS(WM_HINTS) 0x103"); 0 when absent."""
    parts = line.split()
    return int(parts[1], 16) if len(parts) > 1 and parts[1].startswith("0x") else 0


def _urgent(display, window):
    return bool(_hint_flags(_x(display, "xprop", "-id", window, *HINT_FLAGS).stdout) & URGENCY_HINT)


def _program_with_window(launch, display):
    """The program started on the managed display, once its page listens and twm shows its window."""
    program = launch(LINK_BODY, extra_env={"DISPLAY": display})
    program.wait_report("listening")
    window = wait_until(lambda: _window(display), "main window")
    wait_until(lambda: _managed(display, window) and _map_state(display, window) == "IsViewable", "managed window")
    return program, window


def _hand_over(program, link):
    """A later launch with the link, which hands it to the running program and its page."""
    handed = subprocess.run([program.proc.args[0], link], env=program.env, capture_output=True, timeout=60)
    assert handed.returncode == 0, handed
    assert program.wait_report("link") == [link]


def test_a_link_restores_a_minimised_window_and_asks_for_attention_until_it_has_focus(launch, managed_display):
    display = managed_display
    program, window = _program_with_window(launch, display)

    # Minimised the way a taskbar does it (ICCCM WM_CHANGE_STATE to Iconic).
    assert _x(display, "xdotool", "windowminimize", window).returncode == 0
    wait_until(lambda: _map_state(display, window) == "IsUnMapped", "minimised window")
    assert not _urgent(display, window)

    _hand_over(program, "veltrane://open/attention")
    wait_until(lambda: _map_state(display, window) == "IsViewable", "restored window")
    # Focus as a person gives it by clicking in: no hint is left.
    _x(display, "xdotool", "windowfocus", "--sync", window)
    wait_until(lambda: not _urgent(display, window), "no hint once focused")


def test_a_link_to_the_window_that_has_the_focus_leaves_no_hint(launch, managed_display):
    # The focus came before the link: no later focus-in would clear a hint set now.
    display = managed_display
    program, window = _program_with_window(launch, display)
    _x(display, "xdotool", "windowfocus", "--sync", window)
    _hand_over(program, "veltrane://open/focused")
    wait_until(lambda: not _urgent(display, window), "no hint on the focused window")
