"""No module image holds a thread-local block. The C library makes the block of a library loaded
late (every Python module, and libquennet under it) on a thread's first touch, with an allocation
it cannot refuse: short of memory just then, it ends the process. An image without a PT_TLS
segment has no such block; per-thread state lives under keys instead (base/thread_slot.h)."""
import pathlib
import shutil
import subprocess

import pytest

MODULES = ["ondrix", "corvith", "pelmora", "gandrel"]


def _images(build_dir: pathlib.Path):
    found = {}
    for name in MODULES:
        matches = sorted((build_dir / "python").glob(f"{name}*.so"))
        assert matches, f"no image of the module {name} under {build_dir / 'python'}"
        found[name] = matches[0]
    quennet = sorted(p for p in build_dir.rglob("libquennet.so*") if p.is_file())
    assert quennet, f"no libquennet.so under {build_dir}"
    found["libquennet"] = quennet[0]
    return found


def _readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True).stdout


def _tls_symbols(image: pathlib.Path):
    names = set()
    for line in _readelf("-sW", "--demangle", str(image)).splitlines():
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[3] == "TLS" and fields[6] != "UND":
            names.add(fields[7])
    return sorted(names)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf is not installed")
@pytest.mark.parametrize("module", MODULES + ["libquennet"])
def test_the_image_has_no_thread_local_block(build_dir, module):
    image = _images(build_dir)[module]
    segments = [l for l in _readelf("-lW", str(image)).splitlines() if l.split()[:1] == ["TLS"]]
    assert not segments, (
        f"{image} has a thread-local block ({segments[0].split()}); its thread-local symbols: "
        f"{', '.join(_tls_symbols(image)) or '(none named)'}")
