"""Dialogs and the exit: a page's script alone opens no print dialog, and no dialog that is open
(the print dialog the user's click opened among them) holds off the exit that a signal or the
window's close asks for."""
import importlib.util
import os
import pathlib
import signal
import subprocess

import pytest

from repo_conftest import wait_until

_spec = importlib.util.spec_from_file_location(
    "desktop_harness", pathlib.Path(__file__).with_name("desktop_harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)

# A bound only: the program exits as soon as its shutdown path has run.
EXIT_BOUND = 60


def _web_view_lines(program):
    return [r["msg"] for r in program.log_records() if r.get("sub") == "WBV"]


# The titles the engine's print dialog and file chooser carry.
DIALOG_NAMES = ("Print", "Select File", "Select Files", "Open File")


def _top_level_names(display):
    out = subprocess.run(["xwininfo", "-root", "-children"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    return [line.split('"')[1] for line in out.splitlines() if line.count('"') >= 2]


def _dialog_shown(display):
    """The name of a top-level window other than the program's own, once one is there."""
    return next((name for name in _top_level_names(display) if name in DIALOG_NAMES), None)


def _ask_exit(program, display, how):
    if how == "close":
        *_, window_id = _harness.window_geometry(display)
        _harness.close_window(display, window_id)
    else:
        program.proc.send_signal(how)


# A script's every dialog at once; each answers at once, unshown.
SCRIPTED_DIALOGS_BODY = r"""
await report("asking", null);
window.print();
const answers = { alert: alert("from a script") === undefined, confirm: confirm("from a script"), prompt: prompt("from a script", "x") };
await report("answered", answers);
"""


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_scripts_print_and_message_dialogs_open_nothing_and_the_signal_ends_the_program(launch, display, how):
    program = launch(SCRIPTED_DIALOGS_BODY)
    # The page goes on at once: nothing waits on a dialog.
    assert program.wait_report("answered") == {"alert": True, "confirm": False, "prompt": None}
    lines = wait_until(lambda: [m for m in _web_view_lines(program) if "that the user did not start" in m],
                       "the refusals", alive=program.proc, detail=program.output)
    assert any("print request" in m for m in lines) and any("script's dialog" in m for m in lines), lines
    assert _dialog_shown(display) is None
    program.proc.send_signal(how)
    assert program.wait_exit(EXIT_BOUND) == 0


# A cover over the window whose click (the user's, through the X server) opens a dialog.
CLICKED_BODY = r"""
const picker = Object.assign(document.createElement("input"), { type: "file" });
const cover = document.createElement("div");
cover.style.cssText = "position:fixed;inset:0;z-index:99999;background:#fff";
cover.addEventListener("click", () => { if (window.__OPEN__ === "print") window.print(); else picker.click(); });
document.body.append(picker, cover);
await report("armed", null);
"""


@pytest.mark.parametrize("opens", ["print", "file"])
@pytest.mark.parametrize("how", [signal.SIGTERM, "close"], ids=["SIGTERM", "window-close"])
def test_a_dialog_of_the_users_click_holds_off_no_exit(launch, display, opens, how):
    program = launch(CLICKED_BODY, prelude=f'window.__OPEN__ = "{opens}";\n')
    program.wait_report("armed")
    _harness.click_window(display)
    wait_until(lambda: _dialog_shown(display), f"the {opens} dialog", alive=program.proc,
               detail=lambda: f"{_top_level_names(display)}\n{program.output()}")
    _ask_exit(program, display, how)
    assert program.wait_exit(EXIT_BOUND) == 0
