/*
 * Builds a fixed set of Arrow streams in memory and turns any schema with its batches into a
 * neutral JSON text for comparison. The sample functions fill columns through the typed builders,
 * finish them into arrays and join these into checked record batches; sample_streams() collects
 * the results in a fixed order. dump_json() goes the other way, with one recursive function for
 * fields and another for values. Nothing is shared between calls, so each call builds its samples
 * anew. A sample that cannot be built throws.
 */
#include "sample_batches.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "arrow/builder.h"
#include "codec/hex.h"

namespace veltrane::arrow::samples {

namespace {

using nlohmann::ordered_json;

// Turns an error into an exception, so a mistake in the sample data stops the caller at once
// instead of yielding a broken sample.
template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

ArrayDataPtr finish(ArrayBuilder& b) { return must(b.finish()); }

// RecordBatch::make checks types, lengths and nulls against the schema, so the columns must come
// in schema order.
RecordBatchPtr batch(const SchemaPtr& s, std::vector<ArrayDataPtr> cols) {
  return must(RecordBatch::make(s, std::move(cols)));
}

// Builds a column from optional values, where nullopt becomes a null. The type is passed in
// because one builder class serves several types, such as timestamps of different units.
template <typename B, typename T>
ArrayDataPtr fixed(DataTypePtr type, std::vector<std::optional<T>> values) {
  B b(std::move(type));
  for (auto& v : values) v ? b.append(*v) : b.append_null();
  return finish(b);
}

ArrayDataPtr strings(DataTypePtr type, std::vector<std::optional<std::string>> values) {
  StringBuilder b(std::move(type));
  for (auto& v : values) v ? b.append(*v) : b.append_null();
  return finish(b);
}

Sample primitives() {
  auto s = schema({
      field("b", boolean()),
      field("i8", int8()),
      field("i16", int16()),
      field("i32", int32()),
      field("i64", int64(), false),
      field("u8", uint8()),
      field("u16", uint16()),
      field("u32", uint32()),
      field("u64", uint64()),
      field("f32", float32()),
      field("f64", float64()),
      field("ts_s", timestamp(TimeUnit::Second)),
      field("ts_ms", timestamp(TimeUnit::Milli)),
      field("ts_us", timestamp(TimeUnit::Micro), false),
      field("ts_ns_utc", timestamp(TimeUnit::Nano, "UTC")),
  });
  BooleanBuilder bools;
  // Rows 3 and 7 are null, even rows are true and the others false: true, false, true, null, true
  // and so on. Eleven rows make the packed bits run over into a second byte.
  for (int i = 0; i < 11; ++i) i % 4 == 3 ? bools.append_null() : bools.append(i % 2 == 0);
  using I64 = std::optional<std::int64_t>;
  // The columns hold limits of their types and put their nulls in varying rows. The fields i64 and
  // ts_us are declared non-nullable and so contain none. The value 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so a detour through floating point would change it.
  return {
      "primitives",
      s,
      {batch(s, {finish(bools),
                 fixed<Int8Builder, std::int8_t>(int8(),
                                                 {-128, 127, std::nullopt, 0, 1, 2, 3, 4, 5, 6, 7}),
                 fixed<Int16Builder, std::int16_t>(
                     int16(), {-32768, 32767, 0, std::nullopt, 1, 2, 3, 4, 5, 6, 7}),
                 fixed<Int32Builder, std::int32_t>(
                     int32(), {INT32_MIN, INT32_MAX, 0, 1, std::nullopt, 2, 3, 4, 5, 6, 7}),
                 fixed<Int64Builder, std::int64_t>(
                     int64(), {INT64_MIN, INT64_MAX, 0, 1, 2, 3, 4, 5, 6, 7, 9007199254740993LL}),
                 fixed<UInt8Builder, std::uint8_t>(uint8(),
                                                   {0, 255, 1, 2, 3, std::nullopt, 4, 5, 6, 7, 8}),
                 fixed<UInt16Builder, std::uint16_t>(
                     uint16(), {0, 65535, 1, 2, 3, 4, std::nullopt, 5, 6, 7, 8}),
                 fixed<UInt32Builder, std::uint32_t>(
                     uint32(), {0, 4294967295u, 1, 2, 3, 4, 5, std::nullopt, 6, 7, 8}),
                 fixed<UInt64Builder, std::uint64_t>(
                     uint64(), {0, UINT64_MAX, 1, 2, 3, 4, 5, 6, std::nullopt, 7, 8}),
                 fixed<Float32Builder, float>(
                     float32(), {0.5f, -1.25f, 3.0e38f, std::nullopt, 0, 1, 2, 3, 4, 5, 6}),
                 fixed<Float64Builder, double>(float64(), {0.1, -2.5e-300, 1.7976931348623157e308,
                                                           0, std::nullopt, 1, 2, 3, 4, 5, 6}),
                 fixed<TimestampBuilder, std::int64_t>(
                     timestamp(TimeUnit::Second),
                     {0, -1, 1700000000, std::nullopt, 1, 2, 3, 4, 5, 6, 7}),
                 fixed<TimestampBuilder, std::int64_t>(
                     timestamp(TimeUnit::Milli),
                     {I64{1700000000123}, std::nullopt, 0, 1, 2, 3, 4, 5, 6, 7, 8}),
                 fixed<TimestampBuilder, std::int64_t>(
                     timestamp(TimeUnit::Micro), {1700000000123456, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                 fixed<TimestampBuilder, std::int64_t>(
                     timestamp(TimeUnit::Nano, "UTC"),
                     {I64{1700000000123456789}, 0, 1, 2, 3, 4, 5, 6, 7, 8, std::nullopt})})}};
}

Sample strings_sample() {
  auto s =
      schema({field("text", utf8()), field("bytes", binary()), field("required", utf8(), false)});
  // The first binary value starts with a zero byte, so it needs an explicit length of 3; as a C
  // string it would be empty. The bytes 0xFF and 0x80 are not valid UTF-8, which binary allows and
  // text does not. The text column has characters of two to four bytes and others that JSON must
  // escape.
  return {
      "strings",
      s,
      {batch(s, {strings(utf8(), {"plain", "", std::nullopt, "grüße ✓ 𝄞", "tab\tnew\nline \"q\""}),
                 strings(binary(), {std::string("\x00\xff\x10", 3), "", std::nullopt, "abc",
                                    std::string(1, '\x80')}),
                 strings(utf8(), {"a", "b", "c", "", "e"})})}};
}

SchemaPtr nested_schema() {
  // A map is a list of entries structs with a key and a value, where neither the struct nor the
  // key may be null. This one becomes the value type of nested_map.
  auto inner_map =
      map(field("entries", struct_({field("key", utf8(), false), field("value", utf8())}), false));
  // The order of the fields is a contract: nested_batch() reaches its builders by position, and a
  // test replaces the last field expecting flags8.
  return schema(
      {
          field("tags", list(field("l", utf8()))),
          field("matrix", list(field("l", list(field("item", int64()))))),
          field("point", struct_({field("x", int64()), field("label", utf8()),
                                  field("flag", struct_({field("on", boolean())}))})),
          field("counts",
                map(field("entries",
                          struct_({field("key", utf8(), false), field("value", int64())}), false))),
          field(
              "nested_map",
              map(field("entries",
                        struct_({field("key", utf8(), false), field("value", inner_map)}), false))),
          field("items",
                list(field("l", struct_({field("name", utf8()), field("score", float64())})))),
          field("flags8", int8(), true,
                {{"ARROW:extension:name", "arrow.bool8"}, {"ARROW:extension:metadata", ""}}),
      },
      {{"origin", "veltrane test"}, {"empty", ""}});
}

// Fills four rows in each of the seven columns, so that nulls, empty containers and ordinary
// values meet at different depths.
RecordBatchPtr nested_batch(const SchemaPtr& s) {
  auto builders = std::vector<std::unique_ptr<ArrayBuilder>>();
  // One builder per field, at the same index. The vector owns them through pointers, so the
  // references taken below stay valid until it is destroyed.
  for (const auto& f : s->fields()) builders.push_back(must(make_builder(f->type())));

  auto& tags = builders[0]->as<ListBuilder>();
  auto& tag = tags.child().as<StringBuilder>();
  // append() on a list opens a new row, and the child values added after it belong to that row
  // until the next one opens. The rows are ["a", null, "c"], null, [] and [""].
  tags.append();
  tag.append("a");
  tag.append_null();
  tag.append("c");
  tags.append_null();
  tags.append();  // empty list
  tags.append();
  tag.append("");

  auto& matrix = builders[1]->as<ListBuilder>();
  auto& row = matrix.child().as<ListBuilder>();
  auto& cell = row.child().as<Int64Builder>();
  // Two levels of lists follow the same rule. The rows are [[1, 2], [], null], [], null and
  // [[null, -3]].
  matrix.append();
  row.append();
  cell.append(1);
  cell.append(2);
  row.append();
  row.append_null();
  matrix.append();
  matrix.append_null();
  matrix.append();
  row.append();
  cell.append_null();
  cell.append(-3);

  auto& point = builders[2]->as<StructBuilder>();
  auto& flag = point.child(2).as<StructBuilder>();
  // After append() each child needs one entry, whether a value or a null. The rows are {5, "five",
  // {true}}, null, {null, "", null} and {-1, null, {null}}.
  point.append();
  point.child(0).as<Int64Builder>().append(5);
  point.child(1).as<StringBuilder>().append("five");
  flag.append();
  flag.child(0).as<BooleanBuilder>().append(true);
  // append_null() adds the entries to the children by itself, including the nested flag. Adding
  // more here would shift the rows that follow.
  point.append_null();
  point.append();
  point.child(0).as<Int64Builder>().append_null();
  point.child(1).as<StringBuilder>().append("");
  flag.append_null();
  point.append();
  point.child(0).as<Int64Builder>().append(-1);
  point.child(1).as<StringBuilder>().append_null();
  flag.append();
  flag.child(0).as<BooleanBuilder>().append_null();

  auto& counts = builders[3]->as<MapBuilder>();
  auto& ck = counts.key_builder().as<StringBuilder>();
  auto& cv = counts.item_builder().as<Int64Builder>();
  // Keys and items go in pairs, and both builders must end up at the same length. The rows are {x:
  // 1, y: null}, {}, null and {z: 3}.
  counts.append();
  ck.append("x");
  cv.append(1);
  ck.append("y");
  cv.append_null();
  counts.append();
  counts.append_null();
  counts.append();
  ck.append("z");
  cv.append(3);

  auto& nm = builders[4]->as<MapBuilder>();
  auto& nk = nm.key_builder().as<StringBuilder>();
  auto& nv = nm.item_builder().as<MapBuilder>();
  auto& nvk = nv.key_builder().as<StringBuilder>();
  auto& nvv = nv.item_builder().as<StringBuilder>();
  // The item of each outer key is a whole map. The rows are {outer: {inner: "v", none: null},
  // null-map: null}, null, {} and {empty: {}}, so a null inner map and an empty one both occur.
  nm.append();
  nk.append("outer");
  nv.append();
  nvk.append("inner");
  nvv.append("v");
  nvk.append("none");
  nvv.append_null();
  nk.append("null-map");
  nv.append_null();
  nm.append_null();
  nm.append();
  nm.append();
  nk.append("empty");
  nv.append();

  auto& items = builders[5]->as<ListBuilder>();
  auto& item = items.child().as<StructBuilder>();
  // The rows are [{"n", 0.25}, null], null, [] and [{null, -8}]; a null struct inside a list
  // differs from a null list.
  items.append();
  item.append();
  item.child(0).as<StringBuilder>().append("n");
  item.child(1).as<Float64Builder>().append(0.25);
  item.append_null();
  items.append_null();
  items.append();
  items.append();
  item.append();
  item.child(0).as<StringBuilder>().append_null();
  item.child(1).as<Float64Builder>().append(-8);

  auto& flags8 = builders[6]->as<Int8Builder>();
  flags8.append(1);
  flags8.append(0);
  flags8.append_null();
  flags8.append(1);

  std::vector<ArrayDataPtr> cols;
  // Every builder holds four rows by now; a column of another length would make batch() throw.
  for (auto& b : builders) cols.push_back(finish(*b));
  return batch(s, std::move(cols));
}

Sample all_null() {
  auto s = nested_schema();
  auto p = primitives().schema;
  FieldVector fields = p->fields();
  fields.insert(fields.end(), s->fields().begin(), s->fields().end());
  // Fields such as i64 are non-nullable in their own sample, and a batch would refuse nulls there.
  // Each field is therefore rebuilt as nullable, with its metadata kept so that flags8 stays
  // marked as an extension type.
  for (auto& f : fields) f = field(f->name(), f->type(), true, f->metadata());
  fields.push_back(field("text", utf8()));
  fields.push_back(field("bytes", binary()));
  auto all = schema(fields);
  std::vector<ArrayDataPtr> cols;
  for (const auto& f : all->fields()) cols.push_back(must(make_null_array(f->type(), 3)));
  return {"all_null", all, {batch(all, std::move(cols))}};
}

// One batch with zero rows, as opposed to the "schema_only" sample, which has no batch at all.
Sample empty() {
  auto s = nested_schema();
  std::vector<ArrayDataPtr> cols;
  for (const auto& f : s->fields()) cols.push_back(must(make_empty_array(f->type())));
  return {"empty_batch", s, {batch(s, std::move(cols))}};
}

Sample multi_batch() {
  auto s = schema({field("n", int64()), field("s", utf8())});
  std::vector<RecordBatchPtr> batches;
  for (int k = 0; k < 3; ++k) {
    Int64Builder n(int64());
    StringBuilder t;
    // The batches get 1, 51 and 101 rows, so their buffers differ in size.
    for (int i = 0; i < k * 50 + 1; ++i) {
      // The number shows where a row came from: batch 2, row 5 holds 2005.
      n.append(k * 1000 + i);
      // Rows 0, 7, 14 and so on are null, so the single row of the first batch has a null string.
      i % 7 == 0 ? t.append_null() : t.append("row " + std::to_string(i));
    }
    batches.push_back(batch(s, {finish(n), finish(t)}));
  }
  return {"multi_batch", s, std::move(batches)};
}

std::string type_name(const DataType& t) {
  // Without a default label, a compiler can warn when a new type id is not handled here.
  switch (t.id()) {
    case TypeId::Boolean:
      return "bool";
    case TypeId::Int8:
      return "int8";
    case TypeId::Int16:
      return "int16";
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::UInt8:
      return "uint8";
    case TypeId::UInt16:
      return "uint16";
    case TypeId::UInt32:
      return "uint32";
    case TypeId::UInt64:
      return "uint64";
    case TypeId::Float32:
      return "float32";
    case TypeId::Float64:
      return "float64";
    case TypeId::Utf8:
      return "utf8";
    case TypeId::Binary:
      return "binary";
    case TypeId::Timestamp: {
      static const char* units[] = {"s", "ms", "us", "ns"};
      // The unit's numeric value serves as the index, so the table must follow the order of the
      // TimeUnit enumerators. Nanoseconds with a zone give "timestamp[ns,UTC]".
      std::string s = std::string("timestamp[") + units[static_cast<int>(t.unit())];
      if (t.timezone()) s += "," + *t.timezone();
      return s + "]";
    }
    case TypeId::List:
      return "list";
    case TypeId::LargeList:
      return "large_list";
    case TypeId::FixedSizeList:
      return "fixed_size_list[" + std::to_string(t.list_size()) + "]";
    case TypeId::Struct:
      return "struct";
    case TypeId::Map:
      return t.keys_sorted() ? "map[sorted]" : "map";
  }
  // Reached only by an id that matches none of the cases.
  return "?";
}

// Describes a field and, through its type, all fields nested in it. The ordered JSON type keeps
// keys in the order of insertion, so equal schemas give equal text.
ordered_json field_json(const Field& f) {
  ordered_json j;
  j["name"] = f.name();
  j["nullable"] = f.nullable();
  j["type"] = type_name(*f.type());
  // Set before the loop so that a field without metadata shows an empty object; the same goes for
  // the children array.
  j["metadata"] = ordered_json::object();
  for (const auto& [k, v] : f.metadata()) j["metadata"][k] = v;
  j["children"] = ordered_json::array();
  // The recursion ends at types that have no child fields.
  for (const auto& c : f.type()->fields()) j["children"].push_back(field_json(*c));
  return j;
}

ordered_json value_json(const ArrayData& a, std::int64_t i) {
  // The null test comes first because the slot of a null row may hold any bytes. The nullptr
  // becomes a JSON null.
  if (a.is_null(i)) return nullptr;
  switch (a.type->id()) {
    case TypeId::Boolean:
      return a.bool_value(i);
    case TypeId::Int8:
      // Integers are written as strings, so a JSON reader that stores numbers as doubles cannot
      // round the large 64-bit ones.
      return std::to_string(a.value<std::int8_t>(i));
    case TypeId::Int16:
      return std::to_string(a.value<std::int16_t>(i));
    case TypeId::Int32:
      return std::to_string(a.value<std::int32_t>(i));
    case TypeId::Int64:
    case TypeId::Timestamp:
      return std::to_string(a.value<std::int64_t>(i));
    case TypeId::UInt8:
      return std::to_string(a.value<std::uint8_t>(i));
    case TypeId::UInt16:
      return std::to_string(a.value<std::uint16_t>(i));
    case TypeId::UInt32:
      return std::to_string(a.value<std::uint32_t>(i));
    case TypeId::UInt64:
      return std::to_string(a.value<std::uint64_t>(i));
    case TypeId::Float32:
      // Every float is exactly representable as a double, so widening loses nothing.
      return static_cast<double>(a.value<float>(i));
    case TypeId::Float64:
      return a.value<double>(i);
    case TypeId::Utf8:
      return std::string(a.string_value(i));
    case TypeId::Binary:
      // Raw bytes may not be valid UTF-8, which JSON strings require, so they are written in hex.
      return veltrane::codec::hex(a.string_value(i));
    case TypeId::List: {
      ordered_json out = ordered_json::array();
      // Two neighbouring offsets bound the row's range in the child. Row 0 of tags has offsets 0
      // and 3 and takes children 0, 1 and 2; equal offsets give an empty array.
      for (auto k = a.offset(i); k < a.offset(i + 1); ++k)
        out.push_back(value_json(*a.children[0], k));
      return out;
    }
    case TypeId::Map: {
      ordered_json out = ordered_json::array();
      const auto& entries = *a.children[0];
      for (auto k = a.offset(i); k < a.offset(i + 1); ++k) {
        // Entries become [key, value] pairs and not object members, so their order and any
        // repeated keys survive.
        out.push_back(ordered_json::array(
            {value_json(*entries.children[0], k), value_json(*entries.children[1], k)}));
      }
      return out;
    }
    case TypeId::Struct: {
      // Struct children have no offsets: row i of the struct is row i of every child. Members are
      // stored by name, so two children with the same name would leave one entry.
      ordered_json out = ordered_json::object();
      for (std::size_t c = 0; c < a.children.size(); ++c)
        out[a.type->field(c)->name()] = value_json(*a.children[c], i);
      return out;
    }
    default:
      // Large lists and fixed-size lists end here; type_name() knows them, but their values are
      // not dumped.
      return "?";
  }
}

}  // namespace

std::vector<Sample> sample_streams() {
  auto nested = nested_schema();
  // Tests pick samples by index, for example 2 for "nested" and 5 for "multi_batch", so a new
  // sample belongs at the end.
  return {primitives(),
          strings_sample(),
          {"nested", nested, {nested_batch(nested)}},
          all_null(),
          empty(),
          multi_batch(),
          {"schema_only", nested, {}}};
}

// Writes the fields, the schema metadata and then the values of each batch, column by column.
std::string dump_json(const Schema& schema, const std::vector<RecordBatchPtr>& batches) {
  ordered_json j;
  j["fields"] = ordered_json::array();
  for (const auto& f : schema.fields()) j["fields"].push_back(field_json(*f));
  j["metadata"] = ordered_json::object();
  for (const auto& [k, v] : schema.metadata()) j["metadata"][k] = v;
  j["batches"] = ordered_json::array();
  for (const auto& b : batches) {
    ordered_json bj;
    // Stored apart from the columns, so the row count is known even for a batch without columns.
    bj["num_rows"] = b->num_rows();
    bj["columns"] = ordered_json::object();
    for (std::size_t c = 0; c < b->num_columns(); ++c) {
      ordered_json col = ordered_json::array();
      for (std::int64_t r = 0; r < b->num_rows(); ++r) col.push_back(value_json(*b->column(c), r));
      // Columns are keyed by the name in the schema passed in, so it must be the schema of the
      // batches, with distinct names.
      bj["columns"][schema.field(c)->name()] = col;
    }
    j["batches"].push_back(bj);
  }
  // The text is compact, on one line. dump() throws if a string is not valid UTF-8.
  return j.dump();
}

}  // namespace veltrane::arrow::samples
