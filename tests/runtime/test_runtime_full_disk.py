"""A first start on a disk too small for the private environment: the set-up fails with a text
that names the folder it was writing to, and leaves nothing of itself on the disk. The disk is a
tmpfs of a chosen size over the data folder. Mounting it needs root: the test command runs as root
in CI; a user who is not root needs sudo without a password prompt (`sudo -n`), else the test
skips (and fails where every test must run) saying so."""

import math
import os
import pathlib
import shutil
import subprocess

import pytest

PAGE = 4096


def _pages(size):
    return math.ceil(size / PAGE) * PAGE


def _tree_bytes(root):
    return sum(_pages(p.stat().st_size) for p in pathlib.Path(root).rglob("*") if p.is_file())


def _as_root():
    """The command prefix that runs a command as root, or nothing when there is none."""
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    return None


@pytest.fixture
def small_disk(box):
    """Mounts a tmpfs of `size` bytes, owned by this user, over the data folder; unmounted at the
    end."""
    root = _as_root()
    if root is None:
        pytest.skip("mounting a small file system needs root or sudo without a password prompt")
    mounted = []

    def mount(size):
        box.data.mkdir(parents=True, exist_ok=True)
        options = f"size={_pages(size)},mode=0700,uid={os.getuid()},gid={os.getgid()}"
        subprocess.run([*root, "mount", "-t", "tmpfs", "-o", options, "tmpfs", str(box.data)],
                       check=True, capture_output=True)
        mounted.append(box.data)
        return box.data

    yield mount
    for path in mounted:
        subprocess.run([*root, "umount", "-l", str(path)], check=False, capture_output=True)


# Where the disk runs out, with the text's opening and the folder it names (under the data
# folder): in the runtime copy, or in the download after a whole copy; each size is what the
# steps before need plus half of what the failing one needs.
CASES = {
    "copy": ("Failed to copy file ", "runtime/python/python"),
    "download": ("Failed to write chunk: No space left on device (os error 28)", "runtime/downloads"),
}


@pytest.mark.parametrize("where", list(CASES))
def test_a_set_up_that_runs_out_of_disk_names_the_folder_and_leaves_nothing(
        where, box, harness, resources, peers, small_disk, uv_archive):
    runtime = _tree_bytes(resources / "build" / "python" / "python")
    archive = _pages(len(uv_archive[0]))
    size = {"copy": runtime // 2, "download": runtime + archive // 2}[where]
    data = small_disk(size)
    run = box.run(harness, resources, "--shutdown-after-ready", check=False)
    failures = run.analytics("boot:failed")
    assert len(failures) == 1, (run.lines, run.stderr[-2000:])
    opening, folder = CASES[where]
    message = failures[0]["message"]
    assert message.startswith("python_setup_failed: " + opening), message
    assert f', in folder "{data / folder}' in message, message
    assert "No space left on device (os error 28)" in message, message
    assert run.events("server-ready") == []
    # Nothing of the set-up stays: no file, and the disk has its room back.
    left = [str(p.relative_to(data)) for p in (data / "runtime").rglob("*")] if (data / "runtime").exists() else []
    assert left == [], left
    st = os.statvfs(data)
    assert (st.f_blocks - st.f_bfree) * st.f_frsize < 1 << 20, "the set-up's pieces still fill the disk"
