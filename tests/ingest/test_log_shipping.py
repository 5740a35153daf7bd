"""Log records of a process travel through the logging library's sink to a fake ingestion
endpoint as rows of logs.clients; the endpoint checks every body (zstd frame, Arrow stream,
registry schema and hash)."""
import json

import pytest

TABLE = "logs.clients"


def test_records_arrive_as_rows_with_client_fields_and_odd_extras_as_nulls(fake_ingest, run_probe):
    run = run_probe(fake_ingest.url, "--threads", 1, "--records", 10, "--odd")
    assert run.returncode == 0, run.stderr
    assert fake_ingest.wait_for(lambda f: f.row_count >= 12), (fake_ingest.row_count, fake_ingest.problems)
    assert fake_ingest.problems == []
    rows = fake_ingest.rows[TABLE]
    assert len(rows) == 12  # the trace record is above the sink's level limit
    odd, after = rows[0], rows[1]
    assert odd["msg"] == "odd extras" and odd["lvl"] == "W" and odd["sub"] == "PRB"
    assert odd["line"] == 1 and odd["file"] == "probe.cpp" and odd["kind"] == "default"
    assert odd["status"] is None and odd["latency_ms"] is None  # did not fit: nulls, row kept
    assert odd["error_message"] == "bad \ufffd byte"
    assert after["msg"] == "after the odd one" and after["status"] == 201
    first = rows[2]
    assert first["msg"] == "record 0 of thread 0"
    assert first["machine_id"] == "probe-machine" and first["version"] == "0.1.624"
    assert first["status"] == 200 and first["path"] == "/probe"
    assert first["recorded_at"] is not None
    headers = fake_ingest.uploads[0][0]
    assert headers["X-Mirefold-Table"] == TABLE and "X-Mirefold-Trace" not in headers


def test_eight_threads_lose_nothing_while_the_endpoint_is_up(fake_ingest, run_probe):
    fake_ingest.keep_rows = False
    threads, records = 8, 100_000
    run = run_probe(fake_ingest.url, "--threads", threads, "--records", records, "--pace",
                    "--wait-sent")
    assert run.returncode == 0, run.stderr
    assert run.stats["dropped"] == 0 and run.stats["active"]
    total = threads * records
    # The probe has waited until the sink counted every record as accepted, or reported a loss.
    assert run.after["failed_dispatches"] == 0, run.after
    assert fake_ingest.problems == []
    assert run.after["rows_sent"] == fake_ingest.row_count == total, run.after
    # Batches are at most 512 rows; the body is one zstd frame per upload.
    assert max(u[2] for u in fake_ingest.uploads) <= 512


def test_a_stalled_endpoint_never_blocks_callers_and_memory_stays_bounded(black_hole, run_probe,
                                                                         tmp_path):
    # The first upload hangs (the endpoint accepts and never answers); producers go on.
    run = run_probe(black_hole.url, "--threads", 8, "--records", 100_000, "--exit-now",
                    env={"VELTRANE_LOG_DIR": str(tmp_path)})
    assert run.returncode == 0, run.stderr
    stats = run.stats
    assert stats["dropped"] > 700_000  # the queue holds 4096; the rest is refused at once
    assert stats["max_queued"] <= 4096
    # Bound: the 4096-row queue, the pending list (4096), one batch (512) and one body. A few
    # MiB of rows; allow generously for allocator slack.
    assert stats["rss_after_kb"] - stats["rss_before_kb"] < 64 * 1024, stats
    # The exit drain gives up on the hanging upload within its one-second bound (plus the HTTP
    # layer's cancel poll); the request's own time-out is 30 s.
    assert run.exit_seconds < 10, run.exit_seconds
    # Every row the queue took was lost to the exit drain, and the drain says how many, once.
    lines = [json.loads(l) for l in (tmp_path / "veltrane.jsonl").read_text().splitlines()]
    drops = [l for l in lines if "rows at exit" in l.get("msg", "")]
    assert len(drops) == 1, lines
    assert drops[0]["msg"] == f"MireFold sink log dropped {800_000 - stats['dropped']} rows at exit"


def test_a_vanished_endpoint_trips_the_breaker(fake_ingest, run_probe):
    fake_ingest.vanish()
    run = run_probe(fake_ingest.url, "--threads", 2, "--records", 20_000, "--pace")
    assert run.returncode == 0, run.stderr
    assert not run.stats["active"]  # three refused uploads in a row stop the sink
    assert run.stats["events"] >= 4  # three failed dispatches and the stop


@pytest.mark.parametrize("statuses,active", [
    ([413], True),         # that batch is lost; the sink goes on
    ([503, 204, 503], True),  # a success in between resets the breaker
    ([401], False),        # token refused: stops at once
    ([422], False),        # bad request: stops at once
    ([500, 500, 500], False),
])
def test_scripted_statuses_drive_the_breaker(fake_ingest, run_probe, statuses, active):
    fake_ingest.keep_rows = False
    fake_ingest.statuses.extend(statuses)
    run = run_probe(fake_ingest.url, "--threads", 1, "--records", 5000, "--pace")
    assert run.returncode == 0, run.stderr
    assert fake_ingest.problems == []
    # The probe has ended: every upload the sink was going to make has been made.
    lost = [u for u in fake_ingest.uploads if not 200 <= u[3] <= 299]
    assert len(lost) == sum(1 for s in statuses if not 200 <= s <= 299)
    if active:
        assert fake_ingest.row_count == 5000 - sum(u[2] for u in lost)
    else:
        # Nothing was sent after the stop.
        assert len(fake_ingest.uploads) == len(statuses)
