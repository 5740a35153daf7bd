// Activity metadata put together from values its maker holds and written as its compact text
// where the record is made, without a JSON tree of its own: a model call's record would otherwise
// copy the call's parameter objects into one tree, walk it once for the text and once more to
// free it. The text is byte for byte the text of that tree, and the row reads the same values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/stream.h"
#include "base/thread_slot.h"

namespace ondrix {
namespace activity {

class WrittenMetadata;

// The members of a metadata object before it is written: those of one object it starts from,
// under the ones set one by one. Keys and borrowed values must outlive write() and to_json(); a
// later value for a key replaces the earlier one, as assigning a member of a tree does.
class MetadataBuilder {
 public:
  MetadataBuilder() { entries_.reserve(24); }
  // Every member of `object` (nothing when it is not an object), borrowed; replaces the members
  // of an earlier base.
  void merge(const Json& object) { base_ = object.is_object() ? &object : nullptr; }
  void merge(Json&&) = delete;                        // its members would not outlive the call
  void set(std::string_view key, const Json& value);  // borrowed
  void set(std::string_view key, Json&& value);       // kept
  void set_text(std::string_view key, std::string_view text);  // borrowed

  // The text and the values the row reads. Keeps nothing borrowed.
  WrittenMetadata write() const;
  // The same metadata as one tree, for a record that goes on as data instead.
  Json to_json() const;

 private:
  struct Entry {
    std::string_view key;
    const Json* borrowed = nullptr;
    Json kept;
    std::string_view text;
    bool is_text = false;
  };
  struct Member {
    std::string_view key;
    const Json* json;  // none for a text
    std::string_view text;
  };
  Entry& slot(std::string_view key);
  // Every member once, in byte order of keys, a set one over the base's.
  void members(std::vector<Member>& out) const;
  // Buffers each thread keeps (see written.cpp on why they are not local to the functions).
  static const veltrane::base::ThreadSlot<std::vector<Member>> member_sets_;
  static const veltrane::base::ThreadSlot<std::vector<Member>> members_;

  const Json* base_ = nullptr;
  std::vector<Entry> entries_;  // each key once
};

// What write() gives: the metadata's text for the upload and, for the row, the values of the
// metadata's top level and of its two parameter objects, each a scalar's typed value or an
// array's or object's place in the text. Holds copies only; moving it keeps its nodes in place.
class WrittenMetadata final : public MetadataSource {
 public:
  WrittenMetadata() = default;
  WrittenMetadata(WrittenMetadata&&) noexcept = default;
  WrittenMetadata& operator=(WrittenMetadata&&) noexcept = default;

  // Texts from this long on go into the row as parts of `text`, shorter ones as copies.
  static constexpr std::size_t PART_MIN = 24;

  MetadataText text;

  Node root() const override;
  Node member(Node object, std::string_view key) const override;
  void members(Node object, EachMember each, void* context) const override;
  Kind kind(Node v) const override;
  void add_scalar(quennet::ingest::FlatRow& row, std::string_view column, Node v) const override;
  Json to_json(Node v) const override;
  bool text_range(Node v, std::size_t& begin, std::size_t& end) const override;
  // The whole metadata as a tree, read back from the values.
  Json to_json() const;

 private:
  friend class MetadataWriter;
  enum class Scalar : std::uint8_t { None, Bool, Int, UInt, Float, Text };
  // Small, and the keys and short texts the row reads lie together in `texts_`: a record handed
  // over long after it was made meets all of it out of the cache.
  struct Value {
    Kind kind = Kind::Null;
    Scalar scalar = Scalar::None;
    bool in_texts : 1 = false;  // the text is in `texts_`, not in the metadata's text
    bool indexed : 1 = false;   // an object whose members the row reads one by one
    bool copied : 1 = false;    // its text does not read back as the value: copies_[first] is it
    std::uint32_t size = 0;     // a text's bytes, or an array's or object's text
    union {
      bool boolean;
      std::int64_t int_value;
      std::uint64_t uint_value;
      double float_value;
      std::uint64_t begin = 0;  // where those bytes start
    };
    std::uint32_t first = 0;  // an indexed object's members are values_[first, first + count)
    std::uint32_t count = 0;
    std::uint32_t key_begin = 0, key_size = 0;  // the value's key as a member, in `texts_`
  };
  static_assert(sizeof(Value) == 32);
  std::string_view key_of(const Value& m) const {
    return std::string_view(texts_).substr(m.key_begin, m.key_size);
  }
  std::string_view text_of(const Value& v) const;
  const Value& value(Node v) const { return *static_cast<const Value*>(v); }

  // values_[0] is the metadata itself, its members follow in byte order of keys, then those of
  // its parameter objects.
  std::vector<Value> values_;
  std::string texts_;  // the keys, the short texts and those the text holds escaped
  std::vector<Json> copies_;
};

}  // namespace activity
}  // namespace ondrix
