"""The web engine's storage has a bound the page cannot pass: an IndexedDB record past its
origin's share fails with the engine's QuotaExceededError, and blobs (which the engine's quota
does not count) cannot take the engine's storage folder past its total bound either."""
import pathlib

import pytest

from repo_conftest import wait_until

# The program's bounds: what the engine keeps for one origin, and for all of them together.
ORIGIN_BOUND = 256 << 20
TOTAL_BOUND = 512 << 20
# What the page tries to write: well past both, and more than it could write between two of the
# program's looks at the folder.
ATTEMPT = 2 << 30

STORE_BODY = r"""
const CHUNK = 8 << 20, ATTEMPT = @ATTEMPT@, AS_BLOB = @AS_BLOB@;
// Bytes no file system or store can squeeze: random, 64 KiB at a time (the most one call gives),
// and no two chunks alike.
const random = new Uint8Array(1 << 20);
for (let at = 0; at < random.length; at += 65536) crypto.getRandomValues(random.subarray(at, at + 65536));
let serial = 0;
const chunk = () => {
  const out = new Uint8Array(CHUNK);
  for (let at = 0; at < CHUNK; at += random.length) { random[serial++ % random.length] ^= 0x5a; out.set(random, at); }
  return AS_BLOB ? new Blob([out]) : out;
};
const db = await new Promise((resolve, reject) => {
  const open = indexedDB.open("fill", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("chunks");
  open.onsuccess = () => resolve(open.result);
  open.onerror = () => reject(open.error);
});
let written = 0, failure = null;
while (written < ATTEMPT && !failure) {
  failure = await new Promise((resolve) => {
    let tx;
    try { tx = db.transaction("chunks", "readwrite"); } catch (e) { return resolve(e.name); }
    const put = tx.objectStore("chunks").put(chunk(), written);
    let named = null;
    put.onerror = () => { named = put.error ? put.error.name : null; };
    tx.oncomplete = () => resolve(null);
    tx.onabort = () => resolve(named || (tx.error ? tx.error.name : "AbortError"));
  });
  if (!failure) written += CHUNK;
}
await report("stored", { written: written, failure: failure });
"""


def _bytes_under(root):
    return sum(p.stat().st_size for p in pathlib.Path(root).rglob("*") if p.is_file())


def test_an_indexeddb_record_past_the_origins_bound_fails_with_the_quota_error(launch, tmp_path):
    program = launch(STORE_BODY.replace("@ATTEMPT@", str(ATTEMPT)).replace("@AS_BLOB@", "false"))
    stored = program.wait_report("stored", timeout=300)
    assert stored["failure"] == "QuotaExceededError", stored
    assert ORIGIN_BOUND - (8 << 20) <= stored["written"] <= ORIGIN_BOUND, stored
    # The engine's storage lives under the user's data folder, beside the program's own.
    assert _bytes_under(tmp_path / "data") <= ORIGIN_BOUND + (16 << 20)


def test_blobs_past_the_total_bound_are_cleared_and_the_data_folder_comes_back_within_it(launch, tmp_path):
    program = launch(STORE_BODY.replace("@ATTEMPT@", str(ATTEMPT)).replace("@AS_BLOB@", "true"))
    stored = program.wait_report("stored", timeout=300)
    # Cleared while it wrote: its database is gone from under it, and its writes fail.
    assert stored["failure"] is not None and stored["written"] < ATTEMPT, stored
    # The blobs go with their database, soon after the clearing (not all at once).
    wait_until(lambda: _bytes_under(tmp_path / "data") <= (64 << 20), "the data folder cleared", interval=0.5,
               alive=program.proc, detail=lambda: f"{_bytes_under(tmp_path / 'data') >> 20} MiB")
    records = [r["msg"] for r in program.log_records() if "past its bound of 512 MiB" in r.get("msg", "")]
    assert records, "no record of the clearing"
