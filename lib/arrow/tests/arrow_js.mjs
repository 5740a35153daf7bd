// Independent Arrow implementation for the cross-reader tests (npm apache-arrow under node):
//   node arrow_js.mjs dump FILE     print a stream's schema and values in the neutral JSON form
//   node arrow_js.mjs write DIR     write streams of the types we support, with their JSON
import fs from 'fs';
import path from 'path';
import { createRequire } from 'module';
// ES module imports ignore NODE_PATH; require() honours it.
const require = createRequire(import.meta.url);
const {
  RecordBatchReader, RecordBatchStreamWriter, RecordBatch, Schema, Field, Struct, List, Map_,
  Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64, Utf8, Binary,
  TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond,
  makeData, vectorFromArray,
} = require('apache-arrow');

const UNITS = ['s', 'ms', 'us', 'ns'];

function typeName(t) {
  switch (t.typeId) {
    case 6: return 'bool';
    case 2: return (t.isSigned ? 'int' : 'uint') + t.bitWidth;
    case 3: return ['float16', 'float32', 'float64'][t.precision];
    case 5: return 'utf8';
    case 4: return 'binary';
    case 10: return `timestamp[${UNITS[t.unit]}${t.timezone != null ? ',' + t.timezone : ''}]`;
    case 12: return 'list';
    case 13: return 'struct';
    case 17: return t.keysSorted ? 'map[sorted]' : 'map';
    default: return `unsupported:${t.typeId}`;
  }
}

function fieldJson(f) {
  const metadata = {};
  for (const [k, v] of f.metadata) metadata[k] = v;
  return {
    name: f.name, nullable: f.nullable, type: typeName(f.type), metadata,
    children: (f.type.children || []).map(fieldJson),
  };
}

const bit = (bytes, i) => ((bytes[i >> 3] >> (i & 7)) & 1) === 1;
const decoder = new TextDecoder('utf-8', { fatal: true });

function value(d, i) {
  const at = d.offset + i;
  if (d.nullCount > 0 && d.nullBitmap && d.nullBitmap.length > 0 && !bit(d.nullBitmap, at)) return null;
  const t = d.type;
  switch (t.typeId) {
    case 6: return bit(d.values, at);
    case 2: case 10: return d.values[at].toString();
    case 3: return Number(d.values[at]);
    case 5: return decoder.decode(d.values.subarray(d.valueOffsets[at], d.valueOffsets[at + 1]));
    case 4: return Buffer.from(d.values.subarray(d.valueOffsets[at], d.valueOffsets[at + 1])).toString('hex');
    case 12: {
      const out = [];
      for (let k = d.valueOffsets[at]; k < d.valueOffsets[at + 1]; k++) out.push(value(d.children[0], k));
      return out;
    }
    case 13: {
      const out = {};
      t.children.forEach((f, c) => { out[f.name] = value(d.children[c], at); });
      return out;
    }
    case 17: {
      const out = [];
      const e = d.children[0];
      for (let k = d.valueOffsets[at]; k < d.valueOffsets[at + 1]; k++) out.push([value(e.children[0], k), value(e.children[1], k)]);
      return out;
    }
    default: return '?';
  }
}

function dump(bytes) {
  const reader = RecordBatchReader.from(bytes);
  reader.open();
  const schema = reader.schema;
  const out = { fields: schema.fields.map(fieldJson), metadata: {}, batches: [] };
  for (const [k, v] of schema.metadata) out.metadata[k] = v;
  for (const batch of reader) {
    const columns = {};
    schema.fields.forEach((f, c) => {
      const d = batch.data.children[c];
      const col = [];
      for (let r = 0; r < batch.numRows; r++) col.push(value(d, r));
      columns[f.name] = col;
    });
    out.batches.push({ num_rows: batch.numRows, columns });
  }
  return out;
}

function batchOf(fields, vectors, metadata = new Map()) {
  const schema = new Schema(fields, metadata);
  const data = makeData({ type: new Struct(fields), length: vectors[0].length, nullCount: 0,
    children: vectors.map((v) => v.data[0]) });
  return new RecordBatch(schema, data);
}

function fixed(type, values, ArrayType) {
  const nulls = values.map((v) => v === null);
  const bitmap = new Uint8Array(Math.ceil(values.length / 8));
  nulls.forEach((n, i) => { if (!n) bitmap[i >> 3] |= 1 << (i & 7); });
  const zero = ArrayType === BigInt64Array || ArrayType === BigUint64Array ? 0n : 0;
  return { data: [makeData({ type, length: values.length, nullCount: nulls.filter(Boolean).length,
    nullBitmap: bitmap, data: ArrayType.from(values.map((v) => (v === null ? zero : v))) })], length: values.length };
}

function streams() {
  const entries = (k, v) => new Field('entries', new Struct([new Field('key', k, false), new Field('value', v, true)]), false);
  const point = new Struct([new Field('x', new Int32(), true), new Field('label', new Utf8(), true)]);
  const primitives = [
    [new Field('b', new Bool(), true), vectorFromArray([true, false, null, true], new Bool())],
    [new Field('i8', new Int8(), true), fixed(new Int8(), [-128, 127, null, 0], Int8Array)],
    [new Field('i16', new Int16(), true), fixed(new Int16(), [-32768, 32767, 1, null], Int16Array)],
    [new Field('i32', new Int32(), false), fixed(new Int32(), [-2147483648, 2147483647, 0, 5], Int32Array)],
    [new Field('i64', new Int64(), true), fixed(new Int64(), [-(2n ** 63n), 2n ** 63n - 1n, null, 9007199254740993n], BigInt64Array)],
    [new Field('u8', new Uint8(), true), fixed(new Uint8(), [0, 255, null, 1], Uint8Array)],
    [new Field('u16', new Uint16(), true), fixed(new Uint16(), [0, 65535, null, 1], Uint16Array)],
    [new Field('u32', new Uint32(), true), fixed(new Uint32(), [0, 4294967295, null, 1], Uint32Array)],
    [new Field('u64', new Uint64(), true), fixed(new Uint64(), [0n, 2n ** 64n - 1n, null, 1n], BigUint64Array)],
    [new Field('f32', new Float32(), true), fixed(new Float32(), [0.5, -1.25, null, 3], Float32Array)],
    [new Field('f64', new Float64(), true), fixed(new Float64(), [0.1, -2.5e-300, null, 1e308], Float64Array)],
    [new Field('ts_s', new TimestampSecond(), true), fixed(new TimestampSecond(), [0n, -1n, null, 1700000000n], BigInt64Array)],
    [new Field('ts_ms', new TimestampMillisecond(), true), fixed(new TimestampMillisecond(), [1700000000123n, null, 0n, 1n], BigInt64Array)],
    [new Field('ts_us', new TimestampMicrosecond(), false), fixed(new TimestampMicrosecond(), [1700000000123456n, 0n, 1n, 2n], BigInt64Array)],
    [new Field('ts_ns_utc', new TimestampNanosecond('UTC'), true), fixed(new TimestampNanosecond('UTC'), [1n, null, 2n, 3n], BigInt64Array)],
    [new Field('s', new Utf8(), true), vectorFromArray(['plain', '', null, 'grüße ✓ 𝄞'], new Utf8())],
    [new Field('bin', new Binary(), true), vectorFromArray([Uint8Array.of(0, 255), new Uint8Array(0), null, Uint8Array.of(128)], new Binary())],
  ];
  const nested = [
    [new Field('tags', new List(new Field('l', new Utf8(), true)), true), vectorFromArray([['a', null], [], null], new List(new Field('l', new Utf8(), true)))],
    [new Field('matrix', new List(new Field('l', new List(new Field('item', new Int32(), true)), true)), true),
      vectorFromArray([[[1, 2], []], null, [[null, -3]]], new List(new Field('l', new List(new Field('item', new Int32(), true)), true)))],
    [new Field('point', point, true), vectorFromArray([{ x: 1, label: 'one' }, null, { x: null, label: '' }], point)],
    [new Field('counts', new Map_(entries(new Utf8(), new Int32())), true),
      vectorFromArray([new Map([['x', 1], ['y', null]]), new Map(), null], new Map_(entries(new Utf8(), new Int32())))],
    [new Field('items', new List(new Field('l', point, true)), true),
      vectorFromArray([[{ x: 5, label: 'n' }, null], null, []], new List(new Field('l', point, true)))],
  ];
  const meta = new Map([['origin', 'apache-arrow'], ['empty', '']]);
  const out = {};
  const pf = primitives.map(([f]) => f);
  out.js_primitives = [new Schema(pf), [batchOf(pf, primitives.map(([, v]) => v))]];
  const nf = nested.map(([f]) => new Field(f.name, f.type, f.nullable, f.name === 'tags' ? new Map([['z', '1'], ['a', '2']]) : new Map()));
  out.js_nested = [new Schema(nf, meta), [batchOf(nf, nested.map(([, v]) => v), meta)]];
  out.js_schema_only = [new Schema(nf, meta), []];
  return out;
}

const [cmd, arg] = process.argv.slice(2);
if (cmd === 'dump') {
  process.stdout.write(JSON.stringify(dump(fs.readFileSync(arg))) + '\n');
} else if (cmd === 'write') {
  for (const [name, [schema, batches]] of Object.entries(streams())) {
    const writer = new RecordBatchStreamWriter();
    writer.reset(undefined, schema);
    for (const b of batches) writer.write(b);
    writer.finish();
    const bytes = writer.toUint8Array(true);
    fs.writeFileSync(path.join(arg, name + '.arrow'), bytes);
    fs.writeFileSync(path.join(arg, name + '.json'), JSON.stringify(dump(bytes)));
  }
} else {
  process.stderr.write('usage: arrow_js.mjs dump FILE | write DIR\n');
  process.exit(64);
}
