"""Without a graphical session the program and the run command say so at once and name what is
missing, instead of a build failure after minutes of building."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _without_display(env, given):
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(given)


@pytest.mark.parametrize("given, named", [
    ({}, "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)"),
    ({"DISPLAY": ":65000"}, "cannot open the display :65000"),
])
def test_the_program_names_the_missing_display(launch, given, named):
    program = launch(prepare=lambda _, env: _without_display(env, given))
    assert program.wait_exit() == 1
    out = program.output()
    assert f"veltrane: {named}: the program needs a graphical session; without one, start it under " \
           "xvfb-run" in out
    assert "failed to build" not in out


def test_the_run_command_says_so_before_building(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["VELTRANE_BUILD_DIR"] = str(tmp_path / "build")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "run.sh")], env=env, capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    assert "Veltrane needs a graphical session" in done.stderr
    assert "xvfb-run -a bash scripts/run.sh" in done.stderr
    assert not (tmp_path / "build").exists()
