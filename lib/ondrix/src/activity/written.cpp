#include "activity/written.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "activity/compact_json.h"
#include "base/thread_slot.h"

namespace ondrix::activity {

using quennet::ingest::FlatRow;

MetadataBuilder::Entry& MetadataBuilder::slot(std::string_view key) {
  for (Entry& e : entries_)
    if (e.key == key) {
      e = Entry{};
      e.key = key;
      return e;
    }
  Entry& e = entries_.emplace_back();
  e.key = key;
  return e;
}

void MetadataBuilder::set(std::string_view key, const Json& value) { slot(key).borrowed = &value; }

void MetadataBuilder::set(std::string_view key, Json&& value) { slot(key).kept = std::move(value); }

void MetadataBuilder::set_text(std::string_view key, std::string_view text) {
  Entry& e = slot(key);
  e.text = text;
  e.is_text = true;
}

void MetadataBuilder::members(std::vector<Member>& out) const {
  veltrane::base::ThreadOrLocal<std::vector<Member>> kept(member_sets_);
  std::vector<Member>& sets = *kept;
  sets.clear();
  for (const Entry& e : entries_) {
    const Json* json = e.is_text ? nullptr : e.borrowed ? e.borrowed : &e.kept;
    sets.push_back({e.key, json, e.text});
  }
  std::sort(sets.begin(), sets.end(),
            [](const Member& x, const Member& y) { return x.key < y.key; });
  out.clear();
  auto next = sets.begin();
  if (base_) {
    // The base's members come in byte order of keys already: one pass beside the sorted sets.
    for (const auto& [key, value] : base_->get_ref<const Json::object_t&>()) {
      const std::string_view k = key;
      while (next != sets.end() && next->key < k) out.push_back(*next++);
      if (next != sets.end() && next->key == k) continue;  // set over it, taken next
      out.push_back({k, &value, {}});
    }
  }
  out.insert(out.end(), next, sets.end());
}

Json MetadataBuilder::to_json() const {
  Json out = base_ ? *base_ : Json::object();
  for (const Entry& e : entries_) {
    Json& slot = out[std::string(e.key)];
    if (e.is_text) {
      slot = std::string(e.text);
    } else {
      slot = e.borrowed ? *e.borrowed : e.kept;
    }
  }
  return out;
}

namespace {
constexpr std::string_view PROMPT_PARAMS = "prompt_params";
constexpr std::string_view SYSTEM_PROMPT_PARAMS = "system_prompt_params";

// Buffers each thread keeps (a thread that has none to give works in ones of the call's own).
veltrane::base::ThreadSlot<std::string> g_scratch;
}  // namespace

const veltrane::base::ThreadSlot<std::vector<MetadataBuilder::Member>>
    MetadataBuilder::member_sets_;
const veltrane::base::ThreadSlot<std::vector<MetadataBuilder::Member>> MetadataBuilder::members_;

// Writes the text the builder's tree would have, noting on the way every value the row reads.
class MetadataWriter {
 public:
  using Value = WrittenMetadata::Value;
  using Kind = MetadataSource::Kind;
  using Scalar = WrittenMetadata::Scalar;

  MetadataWriter(std::string& out, WrittenMetadata& w) : out_(out), w_(w) {}

  template <class Pending>
  void top(const std::vector<Pending>& members) {
    // The top level's members take the places after the metadata's own, in order; a parameter
    // object's members go after all of those, together.
    w_.values_.reserve(64);
    w_.values_.resize(1 + members.size());
    w_.texts_.reserve(1024);
    Value& root = w_.values_[0];
    root.kind = Kind::Object;
    root.indexed = true;
    root.first = 1;
    root.count = static_cast<std::uint32_t>(members.size());
    out_ += '{';
    std::uint32_t slot = 1;
    for (const Pending& p : members) {
      Value v;
      key(v, p.key, slot != 1);
      if (!p.json) {
        text(v, p.text);
      } else if (p.json->is_object() && (p.key == PROMPT_PARAMS || p.key == SYSTEM_PROMPT_PARAMS)) {
        params(v, *p.json);
      } else {
        value(v, *p.json);
      }
      w_.values_[slot++] = v;
    }
    out_ += '}';
  }

 private:
  static std::uint32_t size32(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("activity metadata too long");
    return static_cast<std::uint32_t>(n);
  }

  std::uint32_t keep_text(std::string_view t) {
    const std::uint32_t at = size32(w_.texts_.size());
    w_.texts_ += t;
    return at;
  }

  void key(Value& v, std::string_view k, bool comma) {
    append_json_key(out_, k, comma);
    v.key_size = size32(k.size());
    v.key_begin = keep_text(k);
    // The row copies the short texts and holds every other value in a field of its own, named
    // about as the key is: its size and tag, the column's name, and a number or a part's place.
    constexpr std::size_t FIELD_BYTES = 4 + 1 + 8 + 8;
    w_.text.row_bytes += FIELD_BYTES + k.size();
  }

  void text(Value& v, std::string_view s) {
    v.kind = Kind::Scalar;
    v.scalar = Scalar::Text;
    v.size = size32(s.size());
    if (append_json_text(out_, s) && s.size() >= WrittenMetadata::PART_MIN) {
      v.begin = out_.size() - 1 - s.size();
    } else {
      w_.text.row_bytes += s.size();
      v.in_texts = true;
      v.begin = keep_text(s);
    }
  }

  // A value of the top level or of a parameter object.
  void value(Value& v, const Json& j) {
    switch (j.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::string:
        return text(v, j.get_ref<const std::string&>());
      case Json::value_t::boolean:
        v.kind = Kind::Scalar;
        v.scalar = Scalar::Bool;
        v.boolean = j.get<bool>();
        out_ += v.boolean ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        v.kind = Kind::Scalar;
        v.scalar = Scalar::Int;
        v.int_value = j.get<std::int64_t>();
        return append_json_number(out_, v.int_value);
      case Json::value_t::number_unsigned:
        v.kind = Kind::Scalar;
        v.scalar = Scalar::UInt;
        v.uint_value = j.get<std::uint64_t>();
        return append_json_number(out_, v.uint_value);
      case Json::value_t::number_float:
        v.kind = Kind::Scalar;
        v.scalar = Scalar::Float;
        v.float_value = j.get<double>();
        return append_json_number(out_, v.float_value);
      case Json::value_t::array:
      case Json::value_t::object:
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        // Not a value metadata holds; kept as it is, as the tree would keep it.
        v.kind = Kind::Scalar;
        keep(v, j);
        return append_compact_json(out_, j);
    }
    v.kind = j.is_object() ? Kind::Object : Kind::Array;
    const std::size_t begin = out_.size();
    bool exact = true;
    append_compact_json(out_, j, &exact);
    v.begin = begin;
    v.size = size32(out_.size() - begin);
    if (!exact) keep(v, j);
  }

  void params(Value& v, const Json& object) {
    const std::size_t begin = out_.size();
    const auto first = static_cast<std::uint32_t>(w_.values_.size());
    out_ += '{';
    for (const auto& [k, item] : object.get_ref<const Json::object_t&>()) {
      Value m;
      key(m, k, w_.values_.size() != first);
      value(m, item);
      w_.values_.push_back(m);
    }
    out_ += '}';
    v.kind = Kind::Object;
    v.indexed = true;
    v.begin = begin;
    v.size = size32(out_.size() - begin);
    v.first = first;
    v.count = static_cast<std::uint32_t>(w_.values_.size()) - first;
  }

  void keep(Value& v, const Json& j) {
    v.copied = true;
    v.first = static_cast<std::uint32_t>(w_.copies_.size());
    w_.copies_.push_back(j);
  }

  std::string& out_;
  WrittenMetadata& w_;
};

WrittenMetadata MetadataBuilder::write() const {
  veltrane::base::ThreadOrLocal<std::vector<Member>> kept_members(members_);
  std::vector<Member>& all = *kept_members;
  members(all);
  // Written into a buffer the thread keeps, then copied once into a recycled block, as the
  // tree's text is.
  veltrane::base::ThreadOrLocal<std::string> kept_scratch(g_scratch);
  std::string& scratch = *kept_scratch;
  scratch.clear();
  WrittenMetadata w;
  MetadataWriter(scratch, w).top(all);
  w.text.json.assign(scratch);
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  return w;
}

std::string_view WrittenMetadata::text_of(const Value& v) const {
  const std::string_view from = v.in_texts ? std::string_view(texts_) : text.json.view();
  return from.substr(v.begin, v.size);
}

MetadataSource::Node WrittenMetadata::root() const {
  return values_.empty() ? nullptr : values_.data();
}

MetadataSource::Node WrittenMetadata::member(Node object, std::string_view key) const {
  const Value& o = value(object);
  if (!o.indexed) return nullptr;  // the row looks only into the objects written as indexed
  // A few dozen members at most: a pass that compares lengths first beats a search by order.
  for (std::uint32_t i = 0; i < o.count; ++i) {
    const Value& m = values_[o.first + i];
    if (m.key_size == key.size() && key_of(m) == key) return &m;
  }
  return nullptr;
}

void WrittenMetadata::members(Node object, EachMember each, void* context) const {
  const Value& o = value(object);
  if (!o.indexed) return;
  for (std::uint32_t i = 0; i < o.count; ++i) {
    const Value& m = values_[o.first + i];
    each(context, key_of(m), &m);
  }
}

MetadataSource::Kind WrittenMetadata::kind(Node v) const { return value(v).kind; }

void WrittenMetadata::add_scalar(FlatRow& row, std::string_view column, Node node) const {
  const Value& v = value(node);
  switch (v.scalar) {
    case Scalar::Bool:
      return row.add_bool(column, v.boolean);
    case Scalar::Int:
      return row.add_int(column, v.int_value);
    case Scalar::UInt:
      return row.add_uint(column, v.uint_value);
    case Scalar::Float:
      return row.add_float(column, v.float_value);
    case Scalar::Text:
      // A longer text written as it stands is a part of the text the row shares.
      if (!v.in_texts && text.json.shared_by(row.shared()))
        return row.add_text_part(column, v.begin, v.size);
      return row.add_text(column, text_of(v));
    case Scalar::None:
      break;
  }
  if (v.copied) row.add(column, copies_[v.first]);
}

Json WrittenMetadata::to_json(Node node) const {
  const Value& v = value(node);
  if (v.copied) return copies_[v.first];
  switch (v.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Scalar:
      switch (v.scalar) {
        case Scalar::Bool:
          return v.boolean;
        case Scalar::Int:
          return v.int_value;
        case Scalar::UInt:
          return v.uint_value;
        case Scalar::Float:
          return v.float_value;
        case Scalar::Text:
          return std::string(text_of(v));
        case Scalar::None:
          return nullptr;
      }
      return nullptr;
    case Kind::Array:
    case Kind::Object:
      break;
  }
  if (!v.indexed) return Json::parse(text_of(v));
  // Built from the members, so that a member whose text does not read back keeps its value.
  Json out = Json::object();
  for (std::uint32_t i = 0; i < v.count; ++i) {
    const Value& m = values_[v.first + i];
    out[std::string(key_of(m))] = to_json(&m);
  }
  return out;
}

bool WrittenMetadata::text_range(Node node, std::size_t& begin, std::size_t& end) const {
  const Value& v = value(node);
  if ((v.kind != Kind::Array && v.kind != Kind::Object) || v.copied || &v == values_.data())
    return false;
  begin = v.begin;
  end = v.begin + v.size;
  return true;
}

Json WrittenMetadata::to_json() const { return values_.empty() ? Json() : to_json(root()); }

}  // namespace ondrix::activity
