"""pyarrow's figures for the streams of arrow_bench: read one stream from memory and validate it
fully (offsets and UTF-8), the same work as BM_IpcReadValidated. Run with the test environment:

    build/bench/arrow_bench --write-streams=/tmp/arrow-streams
    .venv-test/bin/python bench/arrow_peer.py /tmp/arrow-streams
"""

import statistics
import sys
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc

ROUNDS = 7
MIN_SECONDS = 0.5


def read_validated(buf: pa.Buffer) -> None:
    table = pa.ipc.open_stream(buf).read_all()
    table.validate(full=True)


def per_read_ms(buf: pa.Buffer) -> float:
    reads, start = 0, time.perf_counter()
    while True:
        read_validated(buf)
        reads += 1
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS:
            return elapsed * 1000 / reads


def main() -> None:
    folder = Path(sys.argv[1])
    for mix, name in ((0, "ascii"), (1, "non-ascii")):
        buf = pa.py_buffer((folder / f"logs_clients_{mix}.arrows").read_bytes())
        read_validated(buf)  # warm up
        figures = [per_read_ms(buf) for _ in range(ROUNDS)]
        print(f"pyarrow read+validate/{mix} ({name}): median {statistics.median(figures):.2f} ms"
              f" over {ROUNDS} rounds, {buf.size} bytes")


if __name__ == "__main__":
    main()
