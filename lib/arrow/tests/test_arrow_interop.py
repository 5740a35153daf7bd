"""Independent readers agree with our Arrow layer: npm apache-arrow (node) and pyarrow read every
stream our writer produces, and our reader reads the streams apache-arrow writes."""
import json
import os
import pathlib
import subprocess

import pyarrow as pa
import pyarrow.ipc
import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
JS = HERE / "arrow_js.mjs"


def tool(build_dir):
    path = build_dir / "tools" / "veltrane_arrow_tool"
    assert path.exists(), f"build the arrow tool first: {path}"
    return str(path)


def node(*args):
    env = dict(os.environ)
    env.setdefault("NODE_PATH", str(ROOT / ".npm-test" / "node_modules"))
    out = subprocess.run(["node", str(JS), *args], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def without_empty_batches(dump):
    # apache-arrow's reader yields one empty batch for a stream that has none, so zero-row
    # batches are compared through pyarrow instead.
    return {**dump, "batches": [b for b in dump["batches"] if b["num_rows"]]}


@pytest.fixture(scope="module")
def our_streams(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("ours")
    subprocess.run([tool(build_dir), "fixtures", str(out)], check=True, timeout=60)
    streams = sorted(out.glob("*.arrow"))
    assert {p.stem for p in streams} >= {"primitives", "strings", "nested", "all_null", "empty_batch", "multi_batch"}
    return streams


@pytest.fixture(scope="module")
def js_streams(tmp_path_factory):
    out = tmp_path_factory.mktemp("js")
    node("write", str(out))
    streams = sorted(out.glob("*.arrow"))
    assert len(streams) == 3
    return streams


def test_node_reads_every_stream_we_write(our_streams):
    for stream in our_streams:
        expected = json.loads(stream.with_suffix(".json").read_text())
        got = json.loads(node("dump", str(stream)))
        assert without_empty_batches(got) == without_empty_batches(expected), stream.name


def test_we_read_streams_apache_arrow_writes(build_dir, js_streams):
    for stream in js_streams:
        ours = subprocess.run([tool(build_dir), "dump", str(stream)], capture_output=True, text=True, timeout=60)
        assert ours.returncode == 0, f"{stream.name}: {ours.stderr}"
        expected = json.loads(stream.with_suffix(".json").read_text())
        assert without_empty_batches(json.loads(ours.stdout)) == without_empty_batches(expected), stream.name


# --- pyarrow, in the same neutral form -----------------------------------------------------------

def type_name(t):
    if pa.types.is_boolean(t):
        return "bool"
    if pa.types.is_integer(t):
        return ("int" if pa.types.is_signed_integer(t) else "uint") + str(t.bit_width)
    if pa.types.is_floating(t):
        return "float" + str(t.bit_width)
    if pa.types.is_string(t):
        return "utf8"
    if pa.types.is_binary(t):
        return "binary"
    if pa.types.is_timestamp(t):
        return f"timestamp[{t.unit}{',' + t.tz if t.tz is not None else ''}]"
    if pa.types.is_map(t):
        return "map[sorted]" if t.keys_sorted else "map"
    if pa.types.is_list(t):
        return "list"
    if pa.types.is_struct(t):
        return "struct"
    return f"unsupported:{t}"


def field_json(f):
    t, metadata = f.type, {k.decode(): v.decode() for k, v in (f.metadata or {}).items()}
    if isinstance(t, pa.BaseExtensionType):  # pyarrow turns the bool8 marks into an extension type
        metadata["ARROW:extension:name"] = t.extension_name
        # pyarrow's canonical bool8 type has no serialiser: its serialised form is empty.
        metadata["ARROW:extension:metadata"] = getattr(t, "__arrow_ext_serialize__", lambda: b"")().decode()
        t = t.storage_type
    if pa.types.is_map(t):
        children = [{"name": "entries", "nullable": False, "type": "struct", "metadata": {},
                     "children": [field_json(t.key_field), field_json(t.item_field)]}]
    elif pa.types.is_list(t):
        children = [field_json(t.value_field)]
    elif pa.types.is_struct(t):
        children = [field_json(t.field(i)) for i in range(t.num_fields)]
    else:
        children = []
    return {"name": f.name, "nullable": f.nullable, "type": type_name(t), "metadata": metadata, "children": children}


def value_json(v, t):
    if isinstance(t, pa.BaseExtensionType):
        t = t.storage_type
    if v is None:
        return None
    if pa.types.is_boolean(t):
        return v
    if pa.types.is_integer(t) or pa.types.is_timestamp(t):
        return str(v)
    if pa.types.is_floating(t):
        return float(v)
    if pa.types.is_binary(t):
        return v.hex()
    if pa.types.is_map(t):
        return [[value_json(k, t.key_type), value_json(x, t.item_type)] for k, x in v]
    if pa.types.is_list(t):
        return [value_json(x, t.value_type) for x in v]
    if pa.types.is_struct(t):
        return {t.field(i).name: value_json(v[t.field(i).name], t.field(i).type) for i in range(t.num_fields)}
    return v


def column_values(column, t):
    if isinstance(t, pa.BaseExtensionType):
        column, t = column.storage, t.storage_type
    if pa.types.is_timestamp(t):
        column, t = column.view(pa.int64()), pa.int64()
    return [value_json(v, t) for v in column.to_pylist()]


def pyarrow_dump(data):
    reader = pa.ipc.open_stream(data)
    schema = reader.schema
    batches = [{"num_rows": b.num_rows,
                "columns": {f.name: column_values(b.column(i), f.type) for i, f in enumerate(schema)}}
               for b in reader]
    return {"fields": [field_json(f) for f in schema],
            "metadata": {k.decode(): v.decode() for k, v in (schema.metadata or {}).items()},
            "batches": batches}


def test_pyarrow_reads_every_stream_we_write(our_streams):
    for stream in our_streams:
        expected = json.loads(stream.with_suffix(".json").read_text())
        assert pyarrow_dump(stream.read_bytes()) == expected, stream.name


def test_pyarrow_agrees_on_the_streams_apache_arrow_writes(js_streams):
    # A check of the two oracles themselves, so a disagreement above points at us.
    for stream in js_streams:
        expected = json.loads(stream.with_suffix(".json").read_text())
        assert without_empty_batches(pyarrow_dump(stream.read_bytes())) == without_empty_batches(expected)


def test_our_reader_refuses_what_it_cannot_read(build_dir, tmp_path):
    # A dictionary-encoded column written by pyarrow: refused with a clear error, never misread.
    table = pa.table({"d": pa.array(["a", "b", "a"]).dictionary_encode()})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    path = tmp_path / "dict.arrow"
    path.write_bytes(sink.getvalue().to_pybytes())
    out = subprocess.run([tool(build_dir), "dump", str(path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2
    assert "dictionary" in out.stderr
