"""The gandrel module as the application service sees it: PyUMAP, its errors and model files."""
import math
import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import gandrel
from repo_conftest import wait_until

UMAP = gandrel.PyUMAP
FITTED_MSG = "UMAP must be fitted before transform can be called"
PARAMS = struct.Struct("<QQdQ")


def internal_error_of(call):
    """Runs `call`, which must fail with the module's internal error, and returns that error."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - must not be reachable
        pytest.fail(f"an Exception handler caught {exc!r}")
    except BaseException as exc:  # the internal error is deliberately not an Exception
        assert type(exc).__name__ == "InternalError"
        return exc
    pytest.fail("no error raised")


def points(n, dim, seed=1):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]


def model_file(k, c, min_dist, epochs, embedding=None, training=None):
    def matrix(rows):
        if rows is None:
            return b"\x00"
        out = b"\x01" + struct.pack("<Q", len(rows))
        for row in rows:
            out += struct.pack("<Q", len(row)) + struct.pack(f"<{len(row)}d", *row)
        return out

    return PARAMS.pack(k, c, min_dist, epochs) + matrix(embedding) + matrix(training)


def test_module_surface():
    assert gandrel.__all__ == ["PyUMAP"]
    assert [n for n in dir(gandrel) if not n.startswith("__")] == ["PyUMAP"]
    assert UMAP.__text_signature__ == "(n_neighbors=15, n_components=2, min_dist=0.1, n_epochs=200)"
    assert {m: getattr(UMAP, m).__text_signature__ for m in ("fit_transform", "transform", "save", "load")} == {
        "fit_transform": "($self, x)",
        "transform": "($self, x)",
        "save": "($self, path)",
        "load": "(path)",
    }
    assert not UMAP.__doc__ and not UMAP.fit_transform.__doc__
    exc = internal_error_of(lambda: UMAP().transform([[1]]))
    assert str(exc) == FITTED_MSG
    assert issubclass(type(exc), BaseException) and not issubclass(type(exc), Exception)


def test_the_same_module_object_and_no_second_interpreter(build_dir):
    import importlib.util

    found_spec = importlib.util.find_spec("gandrel")
    again = importlib.util.module_from_spec(found_spec)
    assert again is gandrel
    # Run in a fresh process: a sub-interpreter there must be refused the module.
    script = textwrap.dedent(
        f"""
        import sys, _xxsubinterpreters as interpreters
        sys.path.insert(0, {str(build_dir / 'python')!r})
        import gandrel
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path.insert(0, {str(build_dir / 'python')!r}); import gandrel")
        except interpreters.RunFailedError as exc:
            print("refused", exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused") and "ImportError" in out.stdout, out.stdout


def params_of(model, tmp_path):
    path = tmp_path / "p.bin"
    model.save(str(path))
    return PARAMS.unpack(path.read_bytes()[:32])


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, (15, 2, 0.1, 200)),
        ((5,), {"n_epochs": 10}, (5, 2, 0.1, 10)),
        ((0, 0, -1.5, 0), {}, (0, 0, -1.5, 0)),
        ((), {"min_dist": 1, "n_components": 2**64 - 1}, (15, 2**64 - 1, 1.0, 200)),
    ],
)
def test_constructor_values(tmp_path, args, kwargs, expected):
    assert params_of(UMAP(*args, **kwargs), tmp_path) == expected


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 0.5


def test_constructor_number_protocols(tmp_path):
    assert params_of(UMAP(Index(), min_dist=Floaty()), tmp_path) == (7, 2, 0.5, 200)


@pytest.mark.parametrize(
    "args, kwargs, error, names",
    [
        ((-1,), {}, OverflowError, "n_neighbors"),
        ((), {"n_epochs": 2**64}, OverflowError, "n_epochs"),
        ((), {"min_dist": "0.1"}, TypeError, "min_dist"),
        ((1.5,), {}, TypeError, "n_neighbors"),
        ((), {"n_components": None}, TypeError, "n_components"),
        ((1, 2, 0.1, 4, 5), {}, TypeError, None),
        ((), {"seed": 1}, TypeError, None),
        ((3,), {"n_neighbors": 3}, TypeError, None),
    ],
)
def test_constructor_refusals(args, kwargs, error, names):
    with pytest.raises(error) as info:
        UMAP(*args, **kwargs)
    if names:
        assert names in str(info.value)


def test_fit_transform_results_and_padding(tmp_path):
    model = UMAP(n_neighbors=2, n_epochs=0)
    out = model.fit_transform([(1, 2), (3,)])
    assert len(out) == 2 and all(len(r) == 2 for r in out)
    assert all(type(v) is float and -10 <= v < 10 for r in out for v in r)
    # the short row was padded with 0.0: the file's training rows follow its embedding
    path = tmp_path / "m.bin"
    model.save(str(path))
    raw = path.read_bytes()
    training = raw[32 + 9 + 2 * 24:]
    assert training[:1] == b"\x01"
    assert struct.unpack_from("<QQddQdd", training, 1) == (2, 2, 1.0, 2.0, 2, 3.0, 0.0)
    # n_neighbors of 1 gives no edges, so the embedding has a single row
    assert len(UMAP(n_neighbors=1).fit_transform(points(6, 2))) == 1
    # results are fresh lists, never views of the model
    again = model.transform([[1, 2]])
    again[0][0] = 123.0
    assert model.transform([[1, 2]])[0][0] != 123.0


@pytest.mark.parametrize(
    "x, error",
    [
        ("abc", TypeError),
        (["ab", "cd"], TypeError),
        ([[1, "a"]], TypeError),
        (5, TypeError),
        ([[1.0], None], TypeError),
        ([], "internal"),
        ([[1.0], [1.0, 2.0]], "internal"),
    ],
)
def test_fit_transform_refusals(x, error):
    if error == "internal":
        internal_error_of(lambda: UMAP(n_neighbors=1).fit_transform(x))
    else:
        with pytest.raises(error, match="'x'"):
            UMAP(n_neighbors=1).fit_transform(x)


def test_fit_failures_are_internal_and_leave_the_instance_usable():
    model = UMAP(n_neighbors=0)
    internal_error_of(lambda: model.fit_transform(points(5, 3)))
    internal_error_of(lambda: UMAP(n_neighbors=6).fit_transform(points(5, 3)))
    fitted = UMAP(n_neighbors=3, n_epochs=5)
    fitted.fit_transform(points(10, 3))
    internal_error_of(lambda: fitted.fit_transform(points(2, 3)))
    # The failed fit already replaced the index, which is now too small to query.
    internal_error_of(lambda: fitted.transform(points(2, 3)))
    assert len(fitted.fit_transform(points(10, 3))) == 10
    assert len(fitted.transform(points(2, 3))) == 2


def test_transform_checks_in_order():
    unfitted = UMAP()
    with pytest.raises(ValueError, match="^Empty input data$"):
        unfitted.transform([])
    with pytest.raises(ValueError, match="^Inconsistent input dimensions$"):
        unfitted.transform([[1, 2], [3]])
    with pytest.raises(TypeError):
        unfitted.transform([[1, 2], [3, "x"]])
    assert str(internal_error_of(lambda: unfitted.transform([[1, 2]]))) == FITTED_MSG


def test_transform_with_few_epochs_is_the_neighbour_mean(tmp_path):
    embedding = [[1.0, 2.0], [3.0, -4.0], [5.0, 6.0], [-7.0, 8.0]]
    training = points(4, 3)
    path = tmp_path / "hand.bin"
    path.write_bytes(model_file(4, 2, 0.1, 2, embedding, training))
    model = UMAP.load(str(path))
    out = model.transform([[0.1, 0.2, 0.3], [9.0, 9.0, 9.0]])
    for row in out:
        assert row == pytest.approx([0.5, 3.0], abs=1e-12)


def test_save_and_load_round_trip(tmp_path):
    data = points(120, 6)
    model = UMAP(n_neighbors=8, n_components=3, min_dist=0.3, n_epochs=20)
    embedding = model.fit_transform(data)
    first = tmp_path / "m.bin"
    model.save(str(first))
    raw = first.read_bytes()
    assert len(raw) == 32 + (9 + 120 * (8 + 24)) + (9 + 120 * (8 + 48))
    loaded = UMAP.load(str(first))
    assert isinstance(loaded, UMAP)
    second = tmp_path / "again.bin"
    loaded.save(str(second))
    assert second.read_bytes() == raw
    # the embedding written is bit for bit what fit_transform returned
    rows = struct.unpack_from("<Q", raw, 33)[0]
    off, stored = 41, []
    for _ in range(rows):
        count = struct.unpack_from("<Q", raw, off)[0]
        stored.append(list(struct.unpack_from(f"<{count}d", raw, off + 8)))
        off += 8 + 8 * count
    assert stored == embedding
    assert len(loaded.transform(points(5, 6, seed=9))) == 5


def test_unfitted_file_is_34_bytes_and_loads_unfitted(tmp_path):
    path = tmp_path / "u.bin"
    UMAP().save(str(path))
    assert path.read_bytes().hex() == "0f00000000000000" "0200000000000000" "9a9999999999b93f" "c800000000000000" "0000"
    loaded = UMAP.load(str(path))
    assert str(internal_error_of(lambda: loaded.transform([[1.0]]))) == FITTED_MSG


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "io error: unexpected end of file"),
        (PARAMS.pack(15, 2, 0.1, 200)[:20], "io error: unexpected end of file"),
        (PARAMS.pack(15, 2, 0.1, 200) + b"\x02", "tag for enum is not valid, found 2"),
        (PARAMS.pack(15, 2, 0.1, 200) + b"\x01" + struct.pack("<Q", 2**63), "io error: unexpected end of file"),
    ],
)
def test_damaged_files_raise_oserror(tmp_path, content, message):
    path = tmp_path / "bad.bin"
    path.write_bytes(content)
    with pytest.raises(OSError) as info:
        UMAP.load(str(path))
    assert str(info.value) == message


def test_file_errors_and_path_types(tmp_path):
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        UMAP().save(str(tmp_path / "missing" / "m.bin"))
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        UMAP.load(str(tmp_path / "missing.bin"))
    with pytest.raises(OSError, match="^file name contained an unexpected NUL byte$"):
        UMAP().save(str(tmp_path / "a\0b"))
    with pytest.raises(TypeError, match="path"):
        UMAP().save(tmp_path / "m.bin")
    with pytest.raises(TypeError, match="path"):
        UMAP.load(b"m.bin")


def test_ragged_and_huge_broadcast_files(tmp_path):
    ragged = tmp_path / "ragged.bin"
    ragged.write_bytes(model_file(15, 2, 0.1, 200, [[1.0, 2.0], [1.0, 2.0, 3.0]]))
    internal_error_of(lambda: UMAP.load(str(ragged)))
    # one wide row, then many one-value rows: expanding them would need tens of gigabytes
    wide = tmp_path / "wide.bin"
    wide.write_bytes(model_file(15, 2, 0.1, 200, None, [[0.0] * 50000] + [[1.0]] * 50000))
    with pytest.raises(OSError, match="too large"):
        UMAP.load(str(wide))


def test_separates_gaussian_clusters():
    rng = random.Random(3)
    data, labels = [], []
    for label in range(3):
        centre = [rng.gauss(0, 15) for _ in range(12)]
        for _ in range(50):
            data.append([c + rng.gauss(0, 1) for c in centre])
            labels.append(label)
    embedding = UMAP().fit_transform(data)
    same = 0
    for i, p in enumerate(embedding):
        nearest = sorted((math.dist(p, q), j) for j, q in enumerate(embedding) if j != i)[:5]
        same += sum(labels[j] == labels[i] for _, j in nearest)
    assert same / (5 * len(data)) > 0.95


def test_only_regular_model_files_and_no_further_than_the_record(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    refused = "not a regular file: a model file cannot be a FIFO, a device or a socket"
    for call in (lambda: UMAP.load(str(fifo)), lambda: UMAP().save(str(fifo)),
                 lambda: UMAP.load("/dev/urandom")):
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == refused
    # 8 GiB that are a hole after a 34-byte record: loading reads the record only.
    sparse = tmp_path / "sparse.bin"
    sparse.write_bytes(model_file(4, 3, 0.5, 7))
    os.truncate(sparse, 8 << 30)
    loaded = UMAP.load(str(sparse))
    loaded.save(str(tmp_path / "again.bin"))
    assert (tmp_path / "again.bin").read_bytes() == model_file(4, 3, 0.5, 7)


def test_ctrl_c_ends_a_long_fit_between_epochs():
    # A fit that would run for days; SIGINT arrives while it runs and must end it between two
    # epochs with KeyboardInterrupt.
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import signal, sys
            signal.signal(signal.SIGINT, signal.default_int_handler)
            import gandrel
            model = gandrel.PyUMAP(n_neighbors=5, n_epochs=2**40)
            data = [[float(i % 7), float(i // 7)] for i in range(40)]
            print("fitting", flush=True)
            try:
                model.fit_transform(data)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                sys.exit(0)
            print("finished", flush=True)
        """)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    def cpu_seconds():
        fields = pathlib.Path(f"/proc/{child.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    try:
        assert child.stdout.readline() == "fitting\n"
        # The signal goes once the fit has run for a while (nothing else after the line costs
        # processor time), so it cannot land before the call.
        start = cpu_seconds()
        wait_until(lambda: cpu_seconds() >= start + 0.3, "the fit to run", alive=child)
        child.send_signal(signal.SIGINT)
        wait_until(lambda: child.poll() is not None, "the fit to end after SIGINT")
        assert child.stdout.read() == "interrupted\n"
        assert child.returncode == 0
    finally:
        child.kill()
        child.wait()
