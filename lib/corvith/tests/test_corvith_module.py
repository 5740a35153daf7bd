"""The corvith module as the application service sees it."""
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.ipc
import pytest

import corvith

ROOT = pathlib.Path(__file__).resolve().parents[3]
ARROW_JS = ROOT / "lib" / "arrow" / "tests" / "arrow_js.mjs"
KEYS = ["agent.activities", "logs.cloud", "logs.clients"]


def test_attributes_and_introspection():
    assert corvith.__all__ == ["AGENT_ACTIVITIES_TABLE", "LOGS_CLIENTS_TABLE", "LOGS_CLOUD_TABLE",
                               "table_defs", "table_keys", "schema_bytes", "schema_hash"]
    public = [k for k in vars(corvith) if not k.startswith("__")]
    assert public == corvith.__all__  # created in this order
    assert corvith.__doc__ == ""
    assert (corvith.AGENT_ACTIVITIES_TABLE, corvith.LOGS_CLIENTS_TABLE, corvith.LOGS_CLOUD_TABLE) == (
        "agent.activities", "logs.clients", "logs.cloud")
    for name, sig in [("table_defs", "()"), ("table_keys", "()"), ("schema_bytes", "(table_key)"),
                      ("schema_hash", "(table_key)")]:
        fn = getattr(corvith, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ is None
        assert str(inspect.signature(fn)) == sig


def test_defs_and_keys_in_registry_order():
    assert corvith.table_keys() == KEYS
    assert corvith.table_keys() == [corvith.AGENT_ACTIVITIES_TABLE, corvith.LOGS_CLOUD_TABLE, corvith.LOGS_CLIENTS_TABLE]
    assert corvith.table_defs() == [("agent", "activities", "agent.activities"), ("logs", "cloud", "logs.cloud"),
                                    ("logs", "clients", "logs.clients")]
    assert corvith.table_keys() is not corvith.table_keys()


def b3sum(data: bytes) -> str:
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().split()[0]


def test_schema_bytes_framing_and_hash_against_b3sum():
    for key in KEYS:
        b = corvith.schema_bytes(key)
        assert isinstance(b, bytes)
        assert b[:4] == b"\xff\xff\xff\xff"
        assert b[-8:] == b"\xff\xff\xff\xff\x00\x00\x00\x00"
        assert (len(b) - 8) % 64 == 0
        assert int.from_bytes(b[4:8], "little", signed=True) == len(b) - 16
        h = corvith.schema_hash(key)
        assert re.fullmatch(r"[0-9a-f]{64}", h)
        assert h == b3sum(b)
        again = corvith.schema_bytes(table_key=key)
        assert again == b and again is not b
        assert corvith.schema_hash(table_key=key) == h


def test_two_processes_give_the_same_bytes_and_hashes():
    code = "import corvith, json; print(json.dumps({k: [corvith.schema_bytes(k).hex(), corvith.schema_hash(k)] for k in corvith.table_keys()}))"
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ).stdout
            for _ in range(2)]
    assert runs[0] == runs[1]
    here = {k: [corvith.schema_bytes(k).hex(), corvith.schema_hash(k)] for k in KEYS}
    assert json.loads(runs[0]) == here


@pytest.mark.parametrize("fn", [corvith.schema_bytes, corvith.schema_hash])
def test_lookup_errors(fn):
    for key in ["", "Agent.Activities", "agent.activities ", "logs", "logs.clients\x00", "logs.\udc80"]:
        with pytest.raises(ValueError) as e:
            fn(key)
        assert str(e.value) == "schema table missing: " + key
    # a key of any length is quoted by its first 512 characters, as every refusal quotes
    for key in ["k" * (1 << 20), "\u00e9" * 513, "\udc80" * (1 << 20), "k" * 511 + "\udc80"]:
        with pytest.raises(ValueError) as e:
            fn(key)
        quoted = key[:512] + ("..." if len(key) > 512 else "")
        assert str(e.value) == "schema table missing: " + quoted
    name = fn.__name__
    for call in [lambda: fn(), lambda: fn("a", "b"), lambda: fn(1), lambda: fn(b"logs.clients"),
                 lambda: fn(foo="logs.clients"), lambda: fn("logs.clients", table_key="x")]:
        with pytest.raises(TypeError) as e:
            call()
        assert name in str(e.value)
    with pytest.raises(TypeError, match="table_key"):
        fn(None)
    with pytest.raises(TypeError, match="table_key"):
        fn()
    assert fn("logs.clients")  # still usable afterwards


def test_pyarrow_reads_the_schemas():
    clients = pa.ipc.open_stream(corvith.schema_bytes("logs.clients")).schema
    assert len(clients) == 29
    assert [f.name for f in clients if not f.nullable] == ["kind", "recorded_at", "lvl", "sub", "file", "line", "msg"]
    assert clients.field("recorded_at").type == pa.timestamp("us")
    assert clients.field("status").type == pa.int64() and clients.field("latency_ms").type == pa.float64()
    cloud = pa.ipc.open_stream(corvith.schema_bytes("logs.cloud")).schema
    assert len(cloud) == 151 and cloud[150].name == "db_host" and cloud[68].name == "id" and cloud[67].name == "host"
    assert cloud.field("file").nullable and cloud.field("status").type == pa.string()
    bool8 = [f.name for f in cloud if isinstance(f.type, pa.BaseExtensionType)]
    assert sorted(bool8) == sorted(["email_verification_sent", "enable_byoks", "enable_internal_plan", "enabled",
                                    "has_refresh_token", "is_custom", "is_primary", "using_read_replica"])
    assert all(cloud.field(n).type.extension_name == "arrow.bool8" and cloud.field(n).nullable for n in bool8)
    activities = pa.ipc.open_stream(corvith.schema_bytes("agent.activities")).schema
    assert len(activities) == 71
    definition = activities.field("artifacts").type.value_type.field("definition").type
    assert [definition.field(i).name for i in range(definition.num_fields)][-2:] == ["sql", "sqls"]
    guidance = activities.field("system_indexed_guidance").type
    assert pa.types.is_map(guidance) and pa.types.is_map(guidance.item_type) and not guidance.keys_sorted
    assert activities.metadata is None


def node_schema_file(path):
    env = dict(os.environ)
    env.setdefault("NODE_PATH", str(ROOT / ".npm-test" / "node_modules"))
    out = subprocess.run(["node", str(ARROW_JS), "dump", str(path)], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def node_schema(key, tmp_path):
    path = tmp_path / f"{key}.arrow"
    path.write_bytes(corvith.schema_bytes(key))
    return node_schema_file(path)


def test_apache_arrow_reads_names_types_nullability_and_metadata(tmp_path):
    clients = node_schema("logs.clients", tmp_path)
    assert [f["name"] for f in clients["fields"]][:3] == ["user_id", "org_id", "machine_id"]
    assert clients["fields"][12] == {"name": "recorded_at", "nullable": False, "type": "timestamp[us]", "metadata": {}, "children": []}
    activities = node_schema("agent.activities", tmp_path)
    assert activities["metadata"] == {}
    is_error = next(f for f in activities["fields"] if f["name"] == "is_error")
    assert is_error["type"] == "int8" and is_error["nullable"]
    # Field metadata comes in ascending key order, as the reader met it.
    assert list(is_error["metadata"].items()) == [("ARROW:extension:metadata", ""), ("ARROW:extension:name", "arrow.bool8")]
    table_info = next(f for f in activities["fields"] if f["name"] == "system_table_info")
    entries = table_info["children"][0]
    assert (table_info["type"], entries["name"], entries["nullable"]) == ("map", "entries", False)
    assert [c["name"] for c in entries["children"]] == ["key", "value"]
    assert len(entries["children"][1]["children"]) == 24


def test_reading_and_rewriting_a_schema_gives_the_same_bytes(build_dir, tmp_path):
    tool = build_dir / "tools" / "veltrane_arrow_tool"
    for key in KEYS:
        src, dst = tmp_path / "in.arrow", tmp_path / "out.arrow"
        src.write_bytes(corvith.schema_bytes(key))
        subprocess.run([str(tool), "rewrite", str(src), str(dst)], check=True, timeout=60)
        assert dst.read_bytes() == src.read_bytes()


def test_listing_works_in_a_fresh_process():
    code = "import corvith; print(corvith.table_keys(), corvith.table_defs())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert "logs.clients" in out.stdout


def test_record_batches_on_the_registered_schemas_cross_both_ways(build_dir, tmp_path):
    """Deep null layouts of every table: ours read by pyarrow and apache-arrow, pyarrow's read by us."""
    tool = str(build_dir / "tools" / "veltrane_arrow_tool")
    for key in KEYS:
        schema_file, ours = tmp_path / f"{key}.schema", tmp_path / f"{key}.arrow"
        schema_file.write_bytes(corvith.schema_bytes(key))
        subprocess.run([tool, "fill", str(schema_file), str(ours), "3"], check=True, timeout=60)
        batch = next(iter(pa.ipc.open_stream(ours.read_bytes())))
        batch.validate(full=True)
        assert batch.num_rows == 3 and batch.schema.equals(pa.ipc.open_stream(corvith.schema_bytes(key)).schema)
        dumped = node_schema_file(ours)
        assert dumped["batches"][0]["num_rows"] == 3
        assert dumped["batches"][0]["columns"]["started_at" if key == "agent.activities" else "recorded_at"] == ["0", "1", "2"]

        # pyarrow writes a batch on the schema it read from our bytes; we read it back.
        schema = batch.schema
        arrays = [pa.nulls(2, type=f.type) if f.nullable else pa.array([0, 1] if not pa.types.is_string(f.type) else ["a", "b"]).cast(f.type)
                  for f in schema]
        theirs = tmp_path / f"{key}.pyarrow.arrow"
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, schema) as w:
            w.write_batch(pa.record_batch(arrays, schema=schema))
        theirs.write_bytes(sink.getvalue().to_pybytes())
        out = subprocess.run([tool, "dump", str(theirs)], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["batches"][0]["num_rows"] == 2

