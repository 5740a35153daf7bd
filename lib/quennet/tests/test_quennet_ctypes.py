"""libquennet.so through its C interface, loaded with ctypes in a child process per case."""
import gzip
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from repo_conftest import built_part

EXPORTS = {
    "quennet_register", "quennet_free", "quennet_error", "quennet_warn", "quennet_info",
    "quennet_debug", "quennet_trace", "quennet_log_with_extra", "quennet_set_client_fields",
    "quennet_get_log_file_path", "quennet_get_archived_log_files", "quennet_clear_all_logs",
    "quennet_free_string",
}

PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, sys, threading
    lib = ctypes.CDLL(os.environ["QUENNET_SO"])
    P, S, U32, U8 = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint8
    lib.quennet_register.restype = P
    lib.quennet_register.argtypes = [S]
    lib.quennet_free.argtypes = [P]
    for name in ("error", "warn", "info", "debug", "trace"):
        getattr(lib, "quennet_" + name).argtypes = [P, S, U32, S]
    lib.quennet_log_with_extra.argtypes = [P, U8, S, U32, S, S]
    lib.quennet_set_client_fields.argtypes = [S]
    for name in ("get_log_file_path", "get_archived_log_files", "clear_all_logs"):
        getattr(lib, "quennet_" + name).restype = P
    lib.quennet_free_string.argtypes = [P]

    def text(fn):
        ptr = fn()
        if not ptr:
            return None
        value = ctypes.string_at(ptr).decode()
        lib.quennet_free_string(ptr)
        return value
    """
)


@pytest.fixture(scope="module")
def libquennet(build_dir):
    return built_part(pathlib.Path(build_dir) / "lib" / "libquennet.so", "libquennet")


def run(libquennet, body, log_dir=None, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k != "VELTRANE_LOG_DIR"}
    env["QUENNET_SO"] = str(libquennet)
    if log_dir is not None:
        env["VELTRANE_LOG_DIR"] = str(log_dir)
    env.update(extra_env or {})
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        env=env, capture_output=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc


def records(log_dir):
    path = pathlib.Path(log_dir) / "veltrane.jsonl"
    if not path.exists():
        return []
    return [json.loads(line, object_pairs_hook=list) for line in path.read_text().splitlines()]


def as_dict(pairs):
    return dict(pairs)


def test_exports_exactly_the_c_interface(libquennet):
    out = subprocess.run(["nm", "-D", "--defined-only", str(libquennet)],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert names == EXPORTS


def test_every_function_logs_into_the_file(libquennet, tmp_path):
    log_dir = tmp_path / "logs"
    proc = run(libquennet, """
        h = lib.quennet_register(b"SRV")
        lib.quennet_error(h, b"a/b/err.py", 1, b"e")
        lib.quennet_warn(h, b"a\\\\b\\\\warn.py", 2, b"w")
        lib.quennet_info(h, b"info.py", 3, b"{n} rows")
        lib.quennet_debug(h, b"debug.py", 4, b"d")
        lib.quennet_trace(h, b"trace.py", 5, b"t")
        lib.quennet_set_client_fields(b'{"user":"u1"}')
        lib.quennet_log_with_extra(h, 1, b"x.py", 6, b"{n} rows", b'{"n":12,"b":"x","a":[1,2.5]}')
        lib.quennet_log_with_extra(h, 2, b"x.py", 7, b"", b'{"_fmt":"timing","name":"cbp","delta":1.5}')
        lib.quennet_log_with_extra(h, 0, b"x.py", 8, b"", b'{"_fmt":"http","client_ip":"127.0.0.1",'
                                   b'"method":"GET","path":"/health","status":200,"latency_ms":12.34}')
        print(f"PATH {text(lib.quennet_get_log_file_path)}", flush=True)
        print(f"ARCHIVES {text(lib.quennet_get_archived_log_files)}", flush=True)
        lib.quennet_free(h)
    """, log_dir)
    recs = records(log_dir)
    assert [as_dict(r)["lvl"] for r in recs] == ["E", "W", "I", "D", "T", "W", "I", "E"]
    default = recs[0]
    assert [k for k, _ in default] == ["ts", "lvl", "sub", "file", "line", "msg"]
    assert re.fullmatch(r"\d{2}:\d{2}:\d{2}\.\d{6}", as_dict(default)["ts"])
    assert as_dict(recs[0])["file"] == "err.py"
    assert as_dict(recs[1])["file"] == "warn.py"
    assert as_dict(recs[2])["msg"] == "n rows"
    assert recs[5][5:] == [("msg", "n rows"), ("a", [1, 2.5]), ("b", "x"), ("n", 12)]  # no client fields
    assert [k for k, _ in recs[6]] == ["ts", "lvl", "sub", "file", "line", "name", "milestone",
                                       "delta", "total"]
    assert as_dict(recs[6])["delta"] == "0.000"
    assert recs[7][1:] == [("lvl", "E"), ("sub", "SRV"), ("addr", "127.0.0.1"), ("method", "GET"),
                           ("path", "/health"), ("status", 200), ("latency_ms", 12.34)]
    out = proc.stdout.decode()
    assert f"PATH {log_dir / 'veltrane.jsonl'}" in out
    assert "ARCHIVES []" in out
    # Console lines are coloured: the tag in SRV's hue, errors of the default layout on stderr.
    assert "\x1b[38;2;224;189;82mSRV\x1b[0m:\x1b[38;2;255;69;0mE" in proc.stderr.decode()
    assert "\x1b[38;2;0;255;255m12\x1b[0m" in out
    assert "\x1b[38;2;0;255;255m12.3ms" in out


def test_bad_input_gives_fixed_texts_or_is_ignored(libquennet, tmp_path):
    run(libquennet, """
        bad = lib.quennet_register(b"\\xffAB")
        h = lib.quennet_register(b"PY")
        assert lib.quennet_register(None) is None
        lib.quennet_info(bad, b"f.py", 1, b"bad tag")
        lib.quennet_info(h, None, 2, b"null file")
        lib.quennet_info(h, b"\\xfe.py", 3, b"bad file")
        lib.quennet_info(h, b"f.py", 4, None)
        lib.quennet_info(None, b"f.py", 5, b"null handle")
        lib.quennet_warn(h, b"f.py", 6, b"bad \\xc3 msg")
        lib.quennet_log_with_extra(h, 7, b"f.py", 7, b"level seven", None)
        lib.quennet_log_with_extra(h, 255, b"f.py", 8, b"array", b"[1,2]")
        lib.quennet_log_with_extra(h, 3, b"f.py", 9, b"malformed", b'{"a":')
        lib.quennet_log_with_extra(h, 3, b"f.py", 10, b"bad utf8", b'{"a":"\\xff"}')
        lib.quennet_log_with_extra(h, 3, b"f.py", 11, b"deep", b"[" * 100000 + b"]" * 100000)
        lib.quennet_log_with_extra(h, 3, b"f.py", 12, b"deep object", b'{"a":' * 50000 + b'1' + b'}' * 50000)
        lib.quennet_log_with_extra(None, 3, b"f.py", 13, b"null handle", b"{}")
        lib.quennet_log_with_extra(h, 3, b"f.py", 14, None, b"{}")
        lib.quennet_log_with_extra(h, 3, b"f.py", 15, b"_fmt number", b'{"_fmt":3,"k":"v"}')
        lib.quennet_set_client_fields(b"not json")
        lib.quennet_set_client_fields(None)
        lib.quennet_set_client_fields(b"[1]")
        lib.quennet_set_client_fields(b"\\xff")
        lib.quennet_free(None)
        lib.quennet_free_string(None)
        lib.quennet_info(h, b"f.py", 16, b"still logging")
        lib.quennet_free(bad)
        lib.quennet_free(h)
    """, tmp_path)
    got = [(as_dict(r)["line"], as_dict(r)) for r in records(tmp_path)]
    by_line = dict(got)
    assert sorted(by_line) == [1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 15, 16]
    assert by_line[1]["sub"] == "???"
    assert by_line[2]["file"] == "<unknown>"
    assert by_line[3]["file"] == "<unknown>"
    assert by_line[6]["msg"] == ""
    assert by_line[7]["lvl"] == "I"
    for line in (8, 9, 10, 11, 12):
        assert set(by_line[line]) == {"ts", "lvl", "sub", "file", "line", "msg"}, line
    assert by_line[15]["k"] == "v" and "_fmt" not in by_line[15]


def test_queries_without_a_log_directory(libquennet):
    proc = run(libquennet, """
        print(text(lib.quennet_get_log_file_path), text(lib.quennet_get_archived_log_files),
              text(lib.quennet_clear_all_logs))
    """)
    assert proc.stdout.decode().split() == ["None", "[]", "[]"]


def test_rotation_archive_listing_and_clearing(libquennet, tmp_path):
    live = tmp_path / "veltrane.jsonl"
    with open(live, "wb") as f:
        f.truncate(52_428_799)
    proc = run(libquennet, f"""
        import time
        h = lib.quennet_register(b"SRV")
        lib.quennet_error(h, b"f.py", 1, b"appended")
        lib.quennet_error(h, b"f.py", 2, b"after rotation")
        # The rotation compresses 50 MiB on the writer thread, which a loaded machine takes longer
        # for than the exit's bounded drain: the child ends once the line that started it is in
        # the new file (bounded: a rotation that never ends shows in the assertions below).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open({str(live)!r}, "rb") as f:
                    if b"after rotation" in f.read(4096):
                        break
            except FileNotFoundError:  # renamed, and the new file not made yet
                pass
            time.sleep(0.01)
    """, tmp_path)
    # The queries do not wait for the writer thread; the child above did.
    proc = run(libquennet, "print(text(lib.quennet_get_archived_log_files))", tmp_path)
    archives = json.loads(proc.stdout.decode().strip().splitlines()[-1])
    assert len(archives) == 1
    name = pathlib.Path(archives[0]).name
    assert re.fullmatch(r"veltrane\.\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{6}\.jsonl\.gz", name)
    with gzip.open(archives[0], "rb") as f:
        content = f.read()
    assert len(content) > 52_428_799
    assert json.loads(content[52_428_799:])["msg"] == "appended"
    assert [as_dict(r)["msg"] for r in records(tmp_path)] == ["after rotation"]
    assert (os.stat(archives[0]).st_mode & 0o777) == 0o600

    (tmp_path / "veltrane.jsonl.gz").write_text("not ours")
    proc = run(libquennet, "print(text(lib.quennet_clear_all_logs))", tmp_path)
    cleared = json.loads(proc.stdout.decode())
    assert sorted(cleared) == sorted([archives[0], str(live)])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["veltrane.jsonl.gz"]


@pytest.mark.parametrize("where", ["under-a-file", "read-only"])
def test_unusable_log_directory_keeps_the_console(libquennet, tmp_path, where):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    # A directory that cannot be created, and one that exists but takes no new file (even as root).
    log_dir = blocker / "logs" if where == "under-a-file" else pathlib.Path("/proc/self")
    proc = run(libquennet, """
        h = lib.quennet_register(b"SRV")
        lib.quennet_info(h, b"f.py", 1, b"console only")
        lib.quennet_error(h, b"f.py", 2, b"error too")
        print(f"{text(lib.quennet_get_archived_log_files)} {text(lib.quennet_clear_all_logs)}", flush=True)
    """, log_dir)
    assert "console only" in proc.stdout.decode()
    assert "error too" in proc.stderr.decode()
    assert "[] []" in proc.stdout.decode()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_directory_set_later_takes_only_later_records(libquennet, tmp_path):
    proc = run(libquennet, f"""
        h = lib.quennet_register(b"SRV")
        # The writer's console line of the first record shows it was handled while no directory
        # was known: read from a pipe in stderr's place, then passed on to the real stderr.
        read_end, write_end = os.pipe()
        real_stderr = os.dup(2)
        os.dup2(write_end, 2)
        lib.quennet_error(h, b"f.py", 1, b"before")
        seen = b""
        while b"before" not in seen:
            seen += os.read(read_end, 65536)
        os.dup2(real_stderr, 2)
        os.write(2, seen)
        os.environ["VELTRANE_LOG_DIR"] = {str(tmp_path)!r}
        lib.quennet_error(h, b"f.py", 2, b"after")
    """)
    assert "before" in proc.stderr.decode()
    assert [as_dict(r)["msg"] for r in records(tmp_path)] == ["after"]


def test_many_threads_every_record_whole(libquennet, tmp_path):
    run(libquennet, """
        h = lib.quennet_register(b"MT")
        def work(t):
            for i in range(2000):
                lib.quennet_log_with_extra(h, 3, b"mt.py", i, b"record {i}",
                    json.dumps({"t": t, "i": i, "pad": "\\u00e9" * 40, "q": "\\"\\n"}).encode())
        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for th in threads: th.start()
        for th in threads: th.join()
    """, tmp_path)
    seen = set()
    for r in records(tmp_path):
        d = as_dict(r)
        assert d["msg"] == "record i" and d["q"] == "\"\n"
        seen.add((d["t"], d["i"]))
    assert len(seen) == 8 * 2000


def test_forked_child_gets_its_own_writer(libquennet, tmp_path):
    run(libquennet, """
        import time
        h = lib.quennet_register(b"FRK")
        lib.quennet_info(h, b"f.py", 1, b"parent before fork")
        pid = os.fork()
        if pid == 0:
            lib.quennet_error(h, b"f.py", 2, b"child")
            # os._exit skips the exit drain: the child ends once its own writer has written the
            # record (bounded: a record never written shows in the parent's assertion).
            path, deadline = text(lib.quennet_get_log_file_path), time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    with open(path, "rb") as f:
                        if b'"child"' in f.read():
                            break
                except FileNotFoundError:  # no writer has made the file yet
                    pass
                time.sleep(0.01)
            os._exit(0)
        os.waitpid(pid, 0)
        lib.quennet_info(h, b"f.py", 3, b"parent after fork")
    """, tmp_path)
    msgs = [as_dict(r)["msg"] for r in records(tmp_path)]
    assert sorted(msgs) == ["child", "parent after fork", "parent before fork"]


def test_a_program_exports_the_same_interface(build_dir, tmp_path):
    probe = built_part(pathlib.Path(build_dir) / "lib" / "quennet" / "quennet_export_probe",
                       "the export probe")
    out = subprocess.run(["nm", "-D", "--defined-only", str(probe)],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert {n for n in names if n.startswith("quennet")} == EXPORTS
    env = dict(os.environ, VELTRANE_LOG_DIR=str(tmp_path))
    subprocess.run([str(probe)], env=env, check=True, capture_output=True, timeout=60)
    assert [as_dict(r)["sub"] for r in records(tmp_path)] == ["PRB"]
