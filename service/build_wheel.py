"""Builds a pure-Python wheel (PEP 427) from package folders, with the standard library only.

The archive is reproducible: entries in sorted order with a fixed time stamp, so an unchanged
source gives a byte-identical wheel (the desktop program reinstalls when the digest changes).
"""

import argparse
import base64
import hashlib
import pathlib
import re
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def _record_hash(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def _entry(zf: zipfile.ZipFile, name: str, data: bytes, mode: int = 0o644) -> None:
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)


def build(src: pathlib.Path, packages: list[str], name: str, version: str, requires: list[str],
          summary: str, out_dir: pathlib.Path, substitutions: dict[str, str]) -> pathlib.Path:
    dist_name = re.sub(r"[-_.]+", "_", name)
    dist_info = f"{dist_name}-{version}.dist-info"
    files: list[tuple[str, bytes]] = []
    for package in packages:
        root = src / package
        for path in sorted(root.rglob("*")):
            if path.is_dir() or "__pycache__" in path.parts or path.suffix in (".pyc", ".pyo"):
                continue
            data = path.read_bytes()
            for key, value in substitutions.items():
                data = data.replace(f"@{key}@".encode(), value.encode())
            files.append((path.relative_to(src).as_posix(), data))

    metadata = [f"Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
                f"Summary: {summary}", "Requires-Python: >=3.11"]
    metadata += [f"Requires-Dist: {r}" for r in requires]
    files.append((f"{dist_info}/METADATA", ("\n".join(metadata) + "\n").encode()))
    wheel = ["Wheel-Version: 1.0", "Generator: veltrane-build-wheel 1", "Root-Is-Purelib: true",
             "Tag: py3-none-any"]
    files.append((f"{dist_info}/WHEEL", ("\n".join(wheel) + "\n").encode()))

    record_lines = [f"{n},{_record_hash(d)},{len(d)}" for n, d in files]
    record_lines.append(f"{dist_info}/RECORD,,")
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / f"{dist_name}-{version}-py3-none-any.whl"
    tmp = target.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w") as zf:
        for n, d in files:
            _entry(zf, n, d)
        _entry(zf, f"{dist_info}/RECORD", ("\n".join(record_lines) + "\n").encode())
    tmp.replace(target)
    return target


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--src", required=True, type=pathlib.Path)
    p.add_argument("--package", action="append", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--requires", action="append", default=[])
    p.add_argument("--summary", default="")
    p.add_argument("--out", required=True, type=pathlib.Path)
    p.add_argument("--clean", action="store_true", help="remove other wheels of this name first")
    a = p.parse_args()
    if a.clean and a.out.is_dir():
        prefix = re.sub(r"[-_.]+", "_", a.name) + "-"
        for old in a.out.glob(prefix + "*.whl"):
            old.unlink()
    print(build(a.src, a.package, a.name, a.version, a.requires, a.summary, a.out,
                {"VERSION": a.version}))


if __name__ == "__main__":
    main()
