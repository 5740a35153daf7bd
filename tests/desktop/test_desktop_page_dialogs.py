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


def _print_dialog_shown(display):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    return any('"Print"' in line for line in out.splitlines())


def _ask_exit(program, display, how):
    if how == "close":
        *_, window_id = _harness.window_geometry(display)
        _harness.close_window(display, window_id)
    else:
        program.proc.send_signal(how)


SCRIPTED_PRINT_BODY = r"""
await report("printing", null);
window.print();
await report("printed", null);
"""


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_scripts_print_opens_no_dialog_and_the_signal_ends_the_program(launch, display, how):
    program = launch(SCRIPTED_PRINT_BODY)
    # The page goes on at once: nothing waits on a dialog.
    program.wait_report("printed")
    wait_until(lambda: [m for m in _web_view_lines(program) if "refused a print request" in m],
               "the refusal", alive=program.proc, detail=program.output)
    assert not _print_dialog_shown(display)
    program.proc.send_signal(how)
    assert program.wait_exit(EXIT_BOUND) == 0


CLICKED_PRINT_BODY = r"""
const cover = document.createElement("div");
cover.style.cssText = "position:fixed;inset:0;z-index:99999;background:#fff";
cover.addEventListener("click", () => window.print());
document.body.appendChild(cover);
await report("armed", null);
"""


@pytest.mark.parametrize("how", [signal.SIGTERM, "close"], ids=["SIGTERM", "window-close"])
def test_the_print_dialog_of_the_users_click_holds_off_no_exit(launch, display, how):
    program = launch(CLICKED_PRINT_BODY)
    program.wait_report("armed")
    _harness.click_window(display)
    wait_until(lambda: _print_dialog_shown(display), "the print dialog", alive=program.proc,
               detail=program.output)
    _ask_exit(program, display, how)
    assert program.wait_exit(EXIT_BOUND) == 0
