"""A spool file being appended to reads in pyarrow up to its last whole batch, also when the
writing process is killed in the middle of an append."""
import io
import pathlib
import signal
import subprocess

import pyarrow as pa
import pyarrow.ipc

from repo_conftest import built_part


def whole_batches(path):
    """Batches pyarrow reads from the start of the file until the first incomplete message."""
    reader = pa.ipc.open_stream(io.BytesIO(path.read_bytes()))
    batches = []
    while True:
        try:
            batches.append(reader.read_next_batch())
        except StopIteration:
            return batches, True
        except (pa.ArrowInvalid, OSError):
            return batches, False


def test_a_killed_writer_leaves_every_announced_batch_readable(build_dir, tmp_path, corvith_module):
    probe = built_part(pathlib.Path(build_dir) / "lib" / "mirefold" / "tests" / "mirefold_spool_probe",
                       "the spool probe")
    spool = tmp_path / "spool"
    proc = subprocess.Popen([str(probe), "--dir", str(spool)], stdout=subprocess.PIPE, text=True)
    announced = 0
    try:
        while announced < 40:
            line = proc.stdout.readline()
            assert line, f"probe ended early with {proc.poll()}"
            announced = int(line)
    finally:
        proc.send_signal(signal.SIGKILL)  # most likely in the middle of the next append
        proc.wait(30)
    files = list(spool.iterdir())
    assert len(files) == 1 and files[0].name.endswith(".arrow.open")
    batches, _ = whole_batches(files[0])
    assert len(batches) >= announced
    expected = pa.ipc.open_stream(io.BytesIO(bytes(corvith_module.schema_bytes("logs.clients")))).schema
    assert batches[0].schema.equals(expected, check_metadata=True)
    assert batches[announced - 1].column("msg")[0].as_py() == f"batch {announced}"
