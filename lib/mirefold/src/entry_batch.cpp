/*
 * Turns incoming rows into an Arrow record batch, with one builder per supported schema column,
 * and writes a batch out as an IPC stream. The constructor prepares the builders and a sorted
 * index of column names. Each push flattens a row into slots, one per column, checks that the
 * required columns can be filled, and only then appends one entry per column, so the columns stay
 * equally long. The check (field_gives_value) and the append (push_field) must follow the same
 * conversion rules, so a change to one belongs in both. finish gathers the columns into a batch.
 */
#include "mirefold/entry_batch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "arrow/ipc.h"
#include "jsonread/jsonread.h"
#include "utf8/utf8.h"

namespace veltrane::mirefold {
namespace {

using arrow::TypeId;
using nlohmann::json;

// Recurses into element types, so a list or struct is accepted only when everything inside it is.
// A map must hold a struct of exactly two fields, its key and its value.
bool supported_type(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int64:
    case TypeId::Float64:
    case TypeId::Utf8:
      return true;
    case TypeId::Timestamp:
      return type.unit() == arrow::TimeUnit::Milli || type.unit() == arrow::TimeUnit::Micro;
    case TypeId::List:
      return supported_type(*type.field(0)->type());
    case TypeId::Struct:
      for (const auto& f : type.fields())
        if (!supported_type(*f->type())) return false;
      return true;
    case TypeId::Map: {
      const auto& entries = *type.field(0)->type();
      return entries.id() == TypeId::Struct && entries.num_fields() == 2 &&
             supported_type(*entries.field(0)->type()) && supported_type(*entries.field(1)->type());
    }
    default:
      return false;
  }
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(space);
  // Text that is all space ends here; substr would throw if given npos as its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  // As a double this literal is 2^63, one past the largest int64, so the test needs >= to keep the
  // final cast in range. NaN is dealt with first because it would fail both comparisons and reach
  // that cast.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::optional<double> parse_float(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12abc" stops at the "a" and gives nothing.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow saturates toward the sign; underflow is zero.
    const bool negative = text.front() == '-';
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text.find("e-") != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // A lone "+" gets this far: nothing is left to read, so ptr already equals the end and only the
  // error code refuses it.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Surrounding space and ASCII case are ignored, so " Yes " is true. Other numbers in text form,
// such as "2", give nothing, although bool_from_value takes the number 2 as true.
std::optional<bool> bool_from_text(std::string_view text) {
  std::string s(trim_ascii(text));
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (s == "1" || s == "t" || s == "y" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "f" || s == "n" || s == "no" || s == "false") return false;
  return std::nullopt;
}

std::optional<bool> bool_from_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isnan(d) || d != 0.0;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_string()) return bool_from_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> float_from_value(const json& v) {
  if (v.is_number_float()) return v.get<double>();
  // is_number_integer also holds for unsigned values, so unsigned is tested first; otherwise a
  // value above the int64 maximum would be read through a signed type.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Tries an exact integer first, which keeps all 64 bits, and falls back to a rounded, saturated
// double. "42" gives 42, "2.5" gives 3, "1e3" gives 1000, and "99999999999999999999" overflows the
// integer parse and ends as the int64 maximum.
std::optional<std::int64_t> int_from_text(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  std::int64_t i = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty() &&
      digits.front() != '+') {
    return i;
  }
  if (auto f = parse_float(text)) return saturate(*f);
  return std::nullopt;
}

// A row's value for one column: a field of a flat row, or a value of a JSON row.
using Field = quennet::ingest::FlatRow::Field;
using FieldType = quennet::ingest::FlatRow::Type;

// Stores only a pointer, so v must outlive the field.
Field json_field(const json& v) {
  Field f;
  f.type = FieldType::Json;
  f.json = &v;
  return f;
}

void push_value(arrow::ArrayBuilder& b, const json* v);

void push_null(arrow::ArrayBuilder& b) { b.append_null(); }

// Appends exactly one entry either way, which keeps the column in step with the others. B must be
// the builder class for b's type.
template <typename B, typename T>
void append_or_null(arrow::ArrayBuilder& b, const std::optional<T>& v) {
  if (v) {
    b.as<B>().append(*v);
  } else {
    b.append_null();
  }
}

void push_utf8_text(arrow::ArrayBuilder& b, std::string_view text) {
  // One record's broken text must not cost the whole batch, which finish() would refuse.
  if (utf8::is_valid(text)) return b.as<arrow::StringBuilder>().append(text);
  return b.as<arrow::StringBuilder>().append(utf8::to_lossy(text));
}

void push_utf8(arrow::ArrayBuilder& b, const json& v) {
  // Strings go in bare; dump would put quotes around them.
  if (v.is_string()) return push_utf8_text(b, v.get_ref<const std::string&>());
  if (v.is_boolean()) return b.as<arrow::StringBuilder>().append(v.get<bool>() ? "true" : "false");
  try {
    // Indent -1 keeps the text on one line, and the replace handler substitutes invalid bytes
    // inside nested strings instead of throwing. The number 5 is stored as "5".
    b.as<arrow::StringBuilder>().append(v.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const json::exception&) {
    b.append_null();  // text that is not UTF-8 has no JSON form
  }
}

// For a supported type, appends one entry to b, choosing the conversion by the column's type and
// recursing into child builders. A value that does not convert becomes a null entry.
void push_value(arrow::ArrayBuilder& b, const json* v) {
  if (v == nullptr || v->is_null()) return push_null(b);
  const arrow::DataType& type = *b.type();
  switch (type.id()) {
    case TypeId::Boolean:
      return append_or_null<arrow::BooleanBuilder>(b, bool_from_value(*v));
    case TypeId::Int8: {
      auto i = detail::int_from_value(*v);
      // Out of range means null here, not the nearest limit: 127.4 rounds to 127 and is kept,
      // while 127.5 rounds to 128 and becomes null.
      if (i && *i >= -128 && *i <= 127)
        return b.as<arrow::Int8Builder>().append(static_cast<std::int8_t>(*i));
      return b.append_null();
    }
    case TypeId::Int64:
      return append_or_null<arrow::Int64Builder>(b, detail::int_from_value(*v));
    case TypeId::Timestamp:
      // The integer is stored unscaled, so it counts in the column's own unit: 1500 is 1.5 seconds
      // in a millisecond column but 1.5 milliseconds in a microsecond one.
      return append_or_null<arrow::TimestampBuilder>(b, detail::int_from_value(*v));
    case TypeId::Float64:
      return append_or_null<arrow::Float64Builder>(b, float_from_value(*v));
    case TypeId::Utf8:
      return push_utf8(b, *v);
    case TypeId::List: {
      auto& list = b.as<arrow::ListBuilder>();
      if (v->is_array()) {
        list.append();
        for (const auto& item : *v) push_value(list.child(), &item);
      } else if (type.field(0)->type()->id() == TypeId::Utf8) {
        // A lone value offered to a list of text becomes a list of one, so "x" is stored as ["x"].
        list.append();
        push_value(list.child(), v);
      } else {
        list.append_null();
      }
      return;
    }
    case TypeId::Struct: {
      auto& st = b.as<arrow::StructBuilder>();
      if (!v->is_object()) return st.append_null();
      st.append();
      // Walks the schema's children rather than the object's members, so each child gets one entry
      // per struct: absent members become null and unknown ones are ignored.
      for (std::size_t i = 0; i < st.num_children(); ++i) {
        auto it = v->find(type.field(i)->name());
        push_value(st.child(i), it == v->end() ? nullptr : &*it);
      }
      return;
    }
    case TypeId::Map: {
      auto& map = b.as<arrow::MapBuilder>();
      if (!v->is_object()) return map.append_null();
      map.append();
      for (const auto& [key, item] : v->items()) {
        // Wrapping the key as a JSON string sends it through the same conversions as any value; in
        // a map with Int64 keys, "7" is stored as 7.
        const json key_json(key);
        push_value(map.key_builder(), &key_json);
        push_value(map.item_builder(), &item);
      }
      return;
    }
    default:
      return;  // unsupported: the column receives no entries and the batch fails at finish
  }
}

// Whether push_value would append a value (not a null) for this column and value. The answers
// follow push_value's own rules, so a row that passes never leaves a null where finish would
// refuse one.
bool gives_value(const arrow::DataType& type, const json* v) {
  if (v == nullptr || v->is_null()) return false;
  switch (type.id()) {
    case TypeId::Boolean:
      return bool_from_value(*v).has_value();
    case TypeId::Int8: {
      auto i = detail::int_from_value(*v);
      return i && *i >= -128 && *i <= 127;
    }
    case TypeId::Int64:
    case TypeId::Timestamp:
      return detail::int_from_value(*v).has_value();
    case TypeId::Float64:
      return float_from_value(*v).has_value();
    case TypeId::Utf8:
      return true;  // text, booleans and numbers always have a text; others their JSON text
    case TypeId::List:
      return v->is_array() || type.field(0)->type()->id() == TypeId::Utf8;
    case TypeId::Struct:
    case TypeId::Map:
      return v->is_object();
    default:
      return false;
  }
}

// The same two rules for a row's field; text is read in place, without a JSON copy.
void push_text(arrow::ArrayBuilder& b, std::string_view text) {
  const arrow::DataType& type = *b.type();
  switch (type.id()) {
    case TypeId::Boolean:
      return append_or_null<arrow::BooleanBuilder>(b, bool_from_text(text));
    case TypeId::Int8: {
      auto i = int_from_text(text);
      if (i && *i >= -128 && *i <= 127)
        return b.as<arrow::Int8Builder>().append(static_cast<std::int8_t>(*i));
      return b.append_null();
    }
    case TypeId::Int64:
      return append_or_null<arrow::Int64Builder>(b, int_from_text(text));
    case TypeId::Timestamp:
      return append_or_null<arrow::TimestampBuilder>(b, int_from_text(text));
    case TypeId::Float64:
      return append_or_null<arrow::Float64Builder>(b, parse_float(text));
    case TypeId::Utf8:
      return push_utf8_text(b, text);
    case TypeId::List: {
      auto& list = b.as<arrow::ListBuilder>();
      if (type.field(0)->type()->id() != TypeId::Utf8) return list.append_null();
      list.append();
      return push_text(list.child(), text);
    }
    case TypeId::Struct:
    case TypeId::Map:
      // The text is not parsed as JSON. push_value also gives null for a string here, as a string
      // is not an object.
      return b.append_null();
    default:
      return;  // unsupported: as push_value
  }
}

// A field given as JSON text, read back into the value it was written from. The text is our own
// compact form, so it reads; should it not, the column gets a null rather than losing the row.
json parsed_text(std::string_view text) {
  auto v = jsonread::read(text, jsonread::loose_shape());
  return v ? std::move(*v) : json();
}

void push_field(arrow::ArrayBuilder& b, const std::optional<Field>& f) {
  if (!f || f->type == FieldType::Null) return push_null(b);
  if (f->type == FieldType::Json) return push_value(b, f->json);
  if (f->type == FieldType::JsonText) {
    const json v = parsed_text(f->text);
    return push_value(b, &v);
  }
  if (f->type == FieldType::Text) return push_text(b, f->text);
  // Numbers and flags read as the JSON values they were made from (these hold no allocation),
  // so every conversion rule has one home.
  const json v = quennet::ingest::FlatRow::to_json(*f);
  push_value(b, &v);
}

// Must agree with push_field for each kind of field. push asks this only for columns that are not
// nullable, and there a JsonText field is parsed twice, once here and once when it is appended.
bool field_gives_value(const arrow::DataType& type, const std::optional<Field>& f) {
  if (!f || f->type == FieldType::Null) return false;
  if (f->type == FieldType::Json) return gives_value(type, f->json);
  if (f->type == FieldType::JsonText) {
    const json v = parsed_text(f->text);
    return gives_value(type, &v);
  }
  if (f->type == FieldType::Text) {
    switch (type.id()) {
      case TypeId::Boolean:
        return bool_from_text(f->text).has_value();
      case TypeId::Int8: {
        auto i = int_from_text(f->text);
        return i && *i >= -128 && *i <= 127;
      }
      case TypeId::Int64:
      case TypeId::Timestamp:
        return int_from_text(f->text).has_value();
      case TypeId::Float64:
        return parse_float(f->text).has_value();
      case TypeId::Utf8:
        return true;
      case TypeId::List:
        return type.field(0)->type()->id() == TypeId::Utf8;
      default:
        return false;
    }
  }
  const json v = quennet::ingest::FlatRow::to_json(*f);
  return gives_value(type, &v);
}

}  // namespace

namespace detail {

std::optional<std::int64_t> int_from_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A plain cast would turn such a value negative; going through the double gives the int64
    // maximum.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return saturate(static_cast<double>(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return saturate(v.get<double>());
  if (v.is_string()) return int_from_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace detail

EntryBatch::EntryBatch(arrow::SchemaPtr schema) : schema_(std::move(schema)) {
  std::unordered_map<std::string, std::size_t> index;
  fields_.reserve(schema_->num_fields());
  for (std::size_t i = 0; i < schema_->num_fields(); ++i) {
    const auto& f = schema_->field(i);
    FieldSink sink;
    sink.type = f->type();
    sink.supported = supported_type(*f->type());
    sink.nullable = f->nullable();
    if (auto b = arrow::make_builder(f->type())) sink.builder = std::move(*b);
    // Without a builder nothing can be appended, and push refuses every row while a column is
    // unsupported.
    if (!sink.builder) sink.supported = false;
    fields_.push_back(std::move(sink));
    index[f->name()] = i;  // a repeated name: the later position wins
  }
  names_.assign(index.begin(), index.end());
  // The merge in flatten_map and the binary search in column_of both depend on this order.
  std::sort(names_.begin(), names_.end());
}

namespace {

// The first value offered for a column wins; objects under keys that name no column are searched.
// Object keys and column names are both in byte order, so one merge pass matches them without
// hashing every key.
using Names = std::vector<std::pair<std::string, std::size_t>>;
using Slots = std::vector<std::optional<Field>>;
using KeyCache = std::vector<std::array<std::pair<std::string, std::size_t>, 2>>;

// Nested values count at the place of their parent key. With a column "id", the object
// {"b":{"id":1},"id":2} fills it with 1, because "b" sorts before "id" and is searched first.
void flatten_map(const nlohmann::json::object_t& object, const Names& names, Slots& slots) {
  auto name = names.begin();
  for (const auto& [key, value] : object) {
    while (name != names.end() && name->first < key) ++name;
    if (name != names.end() && name->first == key) {
      // An explicit JSON null also fills the slot, so a later value for the same column is
      // ignored.
      if (!slots[name->second]) slots[name->second] = json_field(value);
    } else if (value.is_object()) {
      // The nested object has its own key order, so its merge starts again from the first name.
      flatten_map(*value.get_ptr<const json::object_t*>(), names, slots);
    }
  }
}

constexpr std::size_t NO_COLUMN = std::numeric_limits<std::size_t>::max();

std::size_t column_of(const Names& names, std::string_view key) {
  auto it = std::lower_bound(names.begin(), names.end(), key,
                             [](const auto& name, std::string_view k) { return name.first < k; });
  return it != names.end() && it->first == key ? it->second : NO_COLUMN;
}

// The rows of one program repeat their keys in the same places, so the columns found for each
// field position are kept (two keys per position, as records of two layouts often alternate),
// and most fields are matched by one comparison of their key.
constexpr std::size_t KEY_CACHE_LIMIT = 64;

std::size_t cached_column(KeyCache& cache, std::size_t position, const Names& names,
                          std::string_view key) {
  if (position >= KEY_CACHE_LIMIT) return column_of(names, key);
  // Positions in a row rise by one from 0, so a position is never beyond cache.size() and one
  // push_back is enough.
  if (position == cache.size()) {
    // Both ways start as the empty key, with that key's own column.
    const std::size_t empty = column_of(names, {});
    cache.push_back({std::pair{std::string(), empty}, std::pair{std::string(), empty}});
  }
  auto& ways = cache[position];
  if (ways[0].first == key) return ways[0].second;
  if (ways[1].first == key) {
    std::swap(ways[0], ways[1]);  // the last key seen stays first
    return ways[0].second;
  }
  // The swap puts the older key first, to be overwritten, and keeps the newer one second. After
  // keys A and then B at one position the ways hold B, A; a further A hits the second way and
  // swaps back.
  std::swap(ways[0], ways[1]);
  ways[0].first.assign(key);
  // NO_COLUMN is remembered as well, so a repeated key without a column is not searched for again.
  ways[0].second = column_of(names, key);
  return ways[0].second;
}

void flatten_flat(const quennet::ingest::FlatRow& row, const Names& names, KeyCache& cache,
                  Slots& slots) {
  std::size_t position = 0;
  row.for_each([&](const Field& f) {
    const std::size_t column = cached_column(cache, position, names, f.key);
    // Counts fields without a column too, so a key keeps its position from row to row.
    ++position;
    if (column != NO_COLUMN) {
      if (!slots[column]) slots[column] = f;
    } else if (f.type == FieldType::Json && f.json->is_object()) {
      flatten_map(*f.json->get_ptr<const json::object_t*>(), names, slots);
    }
  });
}

}  // namespace

// Adds one row, or returns the name of the first column that cannot take it and leaves the
// builders and counts as they were.
std::expected<void, std::string> EntryBatch::push(quennet::ingest::RowEntry row) {
  Slots& slots = slots_;
  // Slots may hold pointers into the previous row, which is gone by now, so they are cleared
  // before anything reads them.
  slots.assign(fields_.size(), std::nullopt);
  // The order sets precedence, as a filled slot is not overwritten: flat fields first, then
  // columns, then the maps in turn.
  flatten_flat(row.flat, names_, key_cache_, slots);
  flatten_map(row.columns, names_, slots);
  for (const auto& m : row.maps) flatten_map(m, names_, slots);
  // Checked before anything is appended: a row that finish would refuse costs only itself.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldSink& f = fields_[i];
    if (!f.supported || (!f.nullable && !field_gives_value(*f.type, slots[i]))) {
      return std::unexpected(schema_->field(i)->name());
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    FieldSink& f = fields_[i];
    if (f.supported) push_field(*f.builder, slots[i]);
    ++f.count;
  }
  ++rows_;
  return {};
}

arrow::Result<arrow::RecordBatchPtr> EntryBatch::finish() {
  std::vector<arrow::ArrayDataPtr> columns;
  columns.reserve(fields_.size());
  std::optional<arrow::Error> failure;
  for (FieldSink& f : fields_) {
    // A column without entries gets an empty array of its type, so a batch without rows still has
    // every column.
    arrow::Result<arrow::ArrayDataPtr> array =
        f.count > 0 && f.builder ? f.builder->finish() : arrow::make_empty_array(f.type);
    f.count = 0;
    if (!array) {
      // The remaining columns are still finished after a failure, but the first error is the one
      // reported.
      if (!failure) failure = array.error();
      continue;
    }
    columns.push_back(std::move(*array));
  }
  if (failure) return std::unexpected(*failure);
  auto batch =
      arrow::RecordBatch::make(schema_, static_cast<std::int64_t>(rows_), std::move(columns));
  if (batch) rows_ = 0;
  return batch;
}

// A failure at any step gives nullopt rather than partial bytes. The buffer is taken only after
// finish has closed the stream.
std::optional<std::vector<std::uint8_t>> write_ipc(const arrow::SchemaPtr& schema,
                                                   const arrow::RecordBatch& batch) {
  arrow::ipc::BufferOutput out;
  auto writer = arrow::ipc::StreamWriter::open(out, schema);
  if (!writer) return std::nullopt;
  if (!(*writer)->write(batch) || !(*writer)->finish()) return std::nullopt;
  return out.take();
}

}  // namespace veltrane::mirefold
