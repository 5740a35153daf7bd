/*
 * Reads typed fields out of JSON records that come either as objects, matched by name, or as
 * arrays, matched by position. Opening a record checks its outer form and, for narrow ones, notes
 * where each field's value lies; the readers then ask for a field by index and check its type.
 * Absent, null and wrongly typed values are kept apart, and each reader decides which of them it
 * accepts. Records and views point into the caller's JSON, which must stay alive and unchanged
 * while they are used.
 */
#include "base/try.h"
#include "prompts/decode_internal.h"

namespace ondrix::prompts::detail {

// Booleans and numbers are shown with their value, but texts, arrays and maps only by kind, which
// keeps messages short and free of their contents.
std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<DecodeError> invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: " + kind_name(v) + ", expected " + std::string(expected));
}

// Fills an open-addressed table with linear probing: a name whose slot is taken moves to the next
// free one, wrapping at the end. There must be fewer names than SLOTS, since both this loop and
// the search in find stop only at an empty slot.
FieldIndex::FieldIndex(std::span<const std::string_view> names) : names_(names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t s = slot_of(names[i]);
    while (slots_[s] != 0) s = (s + 1) % SLOTS;
    // Stored as position + 1 so that 0 can mean empty, which makes 255 the most names a byte could
    // number.
    slots_[s] = static_cast<std::uint8_t>(i + 1);
  }
}

std::size_t FieldIndex::slot_of(std::string_view key) {
  // An empty key has no middle or last character to read, so it gets a fixed slot.
  if (key.empty()) return 0;
  // Going through unsigned char keeps characters above 127 from turning negative where char is
  // signed.
  const auto mid = static_cast<unsigned char>(key[key.size() / 2]);
  const auto last = static_cast<unsigned char>(key.back());
  // For "role" the length is 4, the middle character 'l' (108) and the last 'e' (101), so 28 +
  // 3348 + 101 = 3477, which is slot 21 of 128.
  return (key.size() * 7 + mid * 31 + last) % SLOTS;
}

// Follows the same probe path as the constructor. Different names can share a slot, so the full
// name is compared before a position is returned.
std::size_t FieldIndex::find(std::string_view key) const {
  for (std::size_t s = slot_of(key); slots_[s] != 0; s = (s + 1) % SLOTS)
    if (names_[slots_[s] - 1] == key) return slots_[s] - 1;
  return names_.size();
}

namespace {
Decoded<void> array_length_fits(const Json& v, std::size_t fields, Shape shape) {
  const std::size_t n = v.size();
  // Too many elements fail in both shapes, too few only in the exact one. With three fields, an
  // array of two passes as at_most and fails as exact.
  if (n > fields || (shape == Shape::exact && n != fields))
    return fail("invalid length " + std::to_string(n) + ", expected " + std::to_string(fields) +
                " elements");
  return {};
}
}  // namespace

Decoded<Rec> Rec::open(const Json& v, std::span<const std::string_view> names, Shape shape,
                       bool fields_have_defaults) {
  // Object members that match no field are ignored, not rejected, and a missing one is noticed
  // only when its reader asks for it.
  if (v.is_object()) return Rec(v, names, fields_have_defaults);
  if (v.is_array()) {
    TRY(array_length_fits(v, names.size(), shape));
    return Rec(v, names, fields_have_defaults);
  }
  return invalid_type(v, "a map or a sequence");
}

Decoded<Rec> Rec::open(const Json& v, const FieldIndex& index, Shape shape,
                       bool fields_have_defaults) {
  if (v.is_object()) return Rec(v, index, fields_have_defaults);
  if (v.is_array()) {
    TRY(array_length_fits(v, index.names().size(), shape));
    // An array is read by position and has no keys to look up, so it goes to the constructor that
    // takes the names. The other one reads `v` as an object without checking.
    return Rec(v, index.names(), fields_have_defaults);
  }
  return invalid_type(v, "a map or a sequence");
}

Rec::Rec(const Json& v, const FieldIndex& index, bool defaults)
    : v_(&v), names_(index.names()), defaults_(defaults) {
  // Wider records don't fit in fields_, so they stay unindexed and at() searches the object for
  // each field instead.
  if (names_.size() > INDEXED_FIELDS) return;
  indexed_ = true;
  // An unknown key yields names_.size(), which the condition turns away before it could be used as
  // an index.
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>())
    if (std::size_t i = index.find(key); i < names_.size()) fields_[i] = &value;
}

Rec::Rec(const Json& v, std::span<const std::string_view> names, bool defaults)
    : v_(&v), names_(names), defaults_(defaults) {
  // Arrays need no matching, as at() can take their elements directly.
  if (!v.is_object() || names.size() > INDEXED_FIELDS) return;
  indexed_ = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Many names share a length; their last characters tell most of them apart.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i].size() == key.size() && !key.empty() && names[i].back() == key.back() &&
          names[i] == key) {
        fields_[i] = &it.value();
        break;
      }
  }
}

// An explicit null comes back as a pointer to a null value, while nullptr means the field was not
// given. The readers rely on that difference.
const Json* Rec::at(std::size_t i) const {
  if (indexed_) return fields_[i];
  if (v_->is_object()) {
    auto it = v_->find(names_[i]);
    return it == v_->end() ? nullptr : &*it;
  }
  // An array that stops early makes its remaining fields count as not given.
  return i < v_->size() ? &(*v_)[i] : nullptr;
}

// With defaults this succeeds without writing anything, so the output keeps what it held before.
// The caller must have put the default there, and a reused record would keep its old value.
Ok missing(const Rec& r, std::size_t i) {
  if (r.defaults()) return {};
  return fail("missing field `" + std::string(r.name(i)) + "`");
}

namespace {
// Texts are copied into a std::string or viewed by a std::string_view, with the same verdicts.
template <class S>
Ok read_text(const Rec& r, std::size_t i, S& out) {
  const Json* v = r.at(i);
  // Only an absent field can fall back to a default. An explicit null goes on to the type check
  // and fails.
  if (!v) return missing(r, i);
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get_ref<const std::string&>();
  return {};
}

template <class S>
Ok read_opt_text(const Rec& r, std::size_t i, std::optional<S>& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    // Absent and null both clear the output, so a record used for several elements carries nothing
    // over from the one before.
    out.reset();
    return {};
  }
  if (!v->is_string()) return invalid_type(*v, "a string");
  out = v->get_ref<const std::string&>();
  return {};
}
}  // namespace

Ok text(const Rec& r, std::size_t i, std::string& out) { return read_text(r, i, out); }
Ok text(const Rec& r, std::size_t i, std::string_view& out) { return read_text(r, i, out); }
Ok opt_text(const Rec& r, std::size_t i, std::optional<std::string>& out) {
  return read_opt_text(r, i, out);
}
Ok opt_text(const Rec& r, std::size_t i, std::optional<std::string_view>& out) {
  return read_opt_text(r, i, out);
}

// Cannot fail: null and absent both give nullptr, and any other value is handed over unchecked.
Ok opt_json(const Rec& r, std::size_t i, const Json*& out) {
  const Json* v = r.at(i);
  out = v && !v->is_null() ? v : nullptr;
  return {};
}

Ok opt_json_list(const Rec& r, std::size_t i, const Json*& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out = nullptr;
    return {};
  }
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  out = v;
  return {};
}

Ok ident(const Rec& r, std::size_t i, std::string& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  ASSIGN_OR_RETURN(out, deserialize_string_or_number(*v));
  return {};
}

Ok boolean(const Rec& r, std::size_t i, bool& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  out = v->get<bool>();
  return {};
}

Ok opt_bool(const Rec& r, std::size_t i, std::optional<bool>& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  out = v->get<bool>();
  return {};
}

namespace {
// Integers only as the reader holds them: 12.0 is a float and fails.
Decoded<std::int64_t> read_i64(const Json& v) {
  // Unsigned values are tested first because the library also reports them as integers, and
  // reading a large one as signed would wrap.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned, before the conversion. 9223372036854775807 still passes and
    // 9223372036854775808 is an error.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}
}  // namespace

Ok i64(const Rec& r, std::size_t i, std::int64_t& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  ASSIGN_OR_RETURN(out, read_i64(*v));
  return {};
}

Ok opt_i64(const Rec& r, std::size_t i, std::optional<std::int64_t>& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  ASSIGN_OR_RETURN(out, read_i64(*v));
  return {};
}

Ok opt_f64(const Rec& r, std::size_t i, std::optional<double>& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  // Integers are accepted as well and converted. Beyond 2^53 the double may be a rounded value.
  if (!v->is_number()) return invalid_type(*v, "f64");
  out = v->get<double>();
  return {};
}

Ok u64(const Rec& r, std::size_t i, std::uint64_t& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  // A value built in code may be held signed; only its sign matters.
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < 0) return fail("invalid value: integer `" + std::to_string(s) + "`, expected u64");
    out = static_cast<std::uint64_t>(s);
    return {};
  }
  return invalid_type(*v, "u64");
}

Ok i32(const Rec& r, std::size_t i, std::int32_t& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  auto d = read_i64(*v);
  // Range and type errors from the wider reader are worded again below so that they name i32 and
  // not i64.
  if (!d) {
    // Reached by an integer too large even for i64, which is a bad value and not a bad type.
    // 3000000000 fits i64, gets past this point and fails the range check below.
    if (v->is_number_integer()) return fail("invalid value: " + kind_name(*v) + ", expected i32");
    return invalid_type(*v, "i32");
  }
  if (*d < std::numeric_limits<std::int32_t>::min() ||
      *d > std::numeric_limits<std::int32_t>::max())
    return fail("invalid value: integer `" + std::to_string(*d) + "`, expected i32");
  out = static_cast<std::int32_t>(*d);
  return {};
}

Ok json_value(const Rec& r, std::size_t i, Json& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  out = *v;
  return {};
}

Ok opt_json(const Rec& r, std::size_t i, std::optional<Json>& out) {
  const Json* v = r.at(i);
  // Null is stored as an empty optional, so an output that holds a value never holds a JSON null.
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  out = *v;
  return {};
}

Ok json_list(const Rec& r, std::size_t i, std::vector<Json>& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  out.assign(v->begin(), v->end());
  return {};
}

Ok json_list_view(const Rec& r, std::size_t i, std::span<const Json>& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  // The span points at the array's own storage, so it is valid only while that array lives and is
  // not resized.
  out = v->get_ref<const Json::array_t&>();
  return {};
}

Ok opt_json_list(const Rec& r, std::size_t i, std::optional<std::vector<Json>>& out) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  // A list that is already there is overwritten in place to reuse its storage, and a new one is
  // made only when the optional is empty.
  if (out)
    out->assign(v->begin(), v->end());
  else
    out.emplace(v->begin(), v->end());
  return {};
}

Ok text_list(const Rec& r, std::size_t i, std::vector<std::string>& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  ASSIGN_OR_RETURN(out, decode_text_list(*v));
  return {};
}

Ok switches(const Rec& r, std::size_t i, BehaviorSwitches& out) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  ASSIGN_OR_RETURN(out, decode_behavior_switches(*v));
  return {};
}

}  // namespace ondrix::prompts::detail
