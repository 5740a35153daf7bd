"""The desktop program ships its own log records: its log-sync thread takes the ingestion token
from a fake product API and starts the log sink, after which the program's records arrive at a
fake ingestion endpoint as checked rows of logs.clients."""
import pathlib
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "ingest"))
from fake_ingest import FakeIngest, FakeTokenApi  # noqa: E402

from repo_conftest import import_built

BEARER_KEY = "desktop-bearer-key"
TOKEN = "desktop-ingest-token"

# Keeps the program busy with commands, so it logs after the sink has started.
KEEP_LOGGING = r"""
for (;;) {
  await settle(window.__VELTRANE__.core.invoke("get_machine_id", {}));
  await settle(window.__VELTRANE__.core.invoke("check_python_setup", {}));
  await new Promise((r) => setTimeout(r, 200));
}"""


@pytest.fixture
def corvith_module(build_dir):
    return import_built("corvith", build_dir)


def test_the_programs_own_records_arrive_as_rows(launch, corvith_module):
    ingest = FakeIngest(TOKEN, corvith_module)
    api = FakeTokenApi(BEARER_KEY, TOKEN)
    try:
        program = launch(body=KEEP_LOGGING, extra_env={
            "VELTRANE_OVERRIDE_PRODUCT_API_BASE": api.url + "/",
            "VELTRANE_OVERRIDE_BEARER_KEY": BEARER_KEY,
            "VELTRANE_OVERRIDE_INGEST_URL": ingest.url,
        })
        program.wait_report("ready")
        assert ingest.wait_for(lambda f: f.row_count > 0, timeout=120), (
            api.requests, ingest.problems, program.output())
        assert api.requests[0] == ("/mirefold-token", f"Bearer {BEARER_KEY}")
        assert ingest.problems == []
        rows = ingest.rows["logs.clients"]
        assert all(r["lvl"] in ("E", "W", "I", "D") for r in rows)  # trace stays home
        assert all(r["sub"] and r["file"] and r["kind"] for r in rows)
        assert any(r["machine_id"] for r in rows), rows[:3]
        # The sink's own event lines never come back as rows.
        assert not any(r["sub"] == "MRF" for r in rows)
    finally:
        api.stop()
        ingest.stop()
