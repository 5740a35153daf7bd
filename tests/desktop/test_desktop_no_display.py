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


def test_the_run_command_installs_the_packages_then_names_the_display_before_building(tmp_path):
    # A fresh machine without xvfb: the package list knows no xvfb or xauth, and apt-get (as root
    # or through sudo) only records what it is asked to install.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    scripts = {
        "dpkg-query": '#!/bin/sh\nfor a; do last=$a; done\n'
                      'case "$last" in xvfb|xauth) exit 1;; esac\nexec /usr/bin/dpkg-query "$@"\n',
        "apt-get": f'#!/bin/sh\necho "apt-get $*" >>"{calls}"\n',
        "sudo": '#!/bin/sh\nexec "$@"\n',
    }
    for name, text in scripts.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["VELTRANE_BUILD_DIR"] = str(tmp_path / "build")
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    done = subprocess.run(["bash", str(ROOT / "scripts" / "run.sh")], env=env, capture_output=True,
                          text=True, timeout=600, stdin=subprocess.DEVNULL)
    assert done.returncode == 1, done.stderr
    installs = [l for l in calls.read_text().splitlines() if " install " in l]
    assert len(installs) == 1 and {"xvfb", "xauth"} <= set(installs[0].split()), installs
    assert "needs a graphical session" in done.stderr
    assert "xvfb-run -a bash scripts/run.sh" in done.stderr
    assert not (tmp_path / "build").exists()
