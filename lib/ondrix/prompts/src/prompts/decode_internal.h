// Shared machinery of the record decoders: a record opened in object or array form, and one
// reader per field type. Descriptions follow the usual "missing field `x`" / "invalid type: ..."
// wording; no caller shows them to a user.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/try.h"
#include "records_internal.h"

namespace ondrix::prompts::detail {

inline std::unexpected<DecodeError> fail(std::string message) {
  return std::unexpected(DecodeError{std::move(message)});
}

std::string kind_name(const Json& v);
std::unexpected<DecodeError> invalid_type(const Json& v, std::string_view expected);

using Ok = Decoded<void>;

// How an array form may differ in length from the field list.
enum class Shape : std::uint8_t {
  exact,    // parameter records: one element per field
  at_most,  // dataset records: may stop early, never run long
};

// The field names of a wide record hashed once, so that each member of an object finds its
// field in about one comparison instead of a scan of every name.
class FieldIndex {
 public:
  // `names` must outlive the index (the decoders' names are static).
  explicit FieldIndex(std::span<const std::string_view> names);
  std::span<const std::string_view> names() const { return names_; }
  // The position of the field named `key`, or names().size() when there is none.
  std::size_t find(std::string_view key) const;

 private:
  static constexpr std::size_t SLOTS = 128;  // a power of two, well over the widest record
  static std::size_t slot_of(std::string_view key);
  std::span<const std::string_view> names_;
  std::array<std::uint8_t, SLOTS> slots_{};  // field position + 1; 0 for an empty slot
};

class Rec {
 public:
  static Decoded<Rec> open(const Json& v, std::span<const std::string_view> names, Shape shape,
                           bool fields_have_defaults);
  static Decoded<Rec> open(const Json& v, const FieldIndex& index, Shape shape,
                           bool fields_have_defaults);
  // The value supplying field i, or nullptr when it is not given.
  const Json* at(std::size_t i) const;
  std::string_view name(std::size_t i) const { return names_[i]; }
  bool defaults() const { return defaults_; }

 private:
  // Records with up to this many fields have their members matched to fields in one walk over
  // the object, in place of a search per field.
  static constexpr std::size_t INDEXED_FIELDS = 32;

  Rec(const Json& v, std::span<const std::string_view> names, bool defaults);
  Rec(const Json& v, const FieldIndex& index, bool defaults);
  const Json* v_;
  std::span<const std::string_view> names_;
  bool defaults_;
  bool indexed_ = false;
  std::array<const Json*, INDEXED_FIELDS> fields_{};
};

// A required field that is missing: an error unless the record gives every field a default.
Ok missing(const Rec& r, std::size_t i);

// The readers into views (std::string_view, const Json*) give the same verdicts as those into
// copies; the views point into the record's value.
Ok text(const Rec& r, std::size_t i, std::string& out);
Ok text(const Rec& r, std::size_t i, std::string_view& out);
Ok opt_text(const Rec& r, std::size_t i, std::optional<std::string_view>& out);
Ok opt_json(const Rec& r, std::size_t i, const Json*& out);
Ok opt_json_list(const Rec& r, std::size_t i, const Json*& out);
Ok ident(const Rec& r, std::size_t i, std::string& out);  // string or number
Ok opt_text(const Rec& r, std::size_t i, std::optional<std::string>& out);
Ok boolean(const Rec& r, std::size_t i, bool& out);
Ok opt_bool(const Rec& r, std::size_t i, std::optional<bool>& out);
Ok i64(const Rec& r, std::size_t i, std::int64_t& out);
Ok opt_i64(const Rec& r, std::size_t i, std::optional<std::int64_t>& out);
Ok opt_f64(const Rec& r, std::size_t i, std::optional<double>& out);
Ok u64(const Rec& r, std::size_t i, std::uint64_t& out);
Ok i32(const Rec& r, std::size_t i, std::int32_t& out);
Ok json_value(const Rec& r, std::size_t i, Json& out);  // null included
Ok opt_json(const Rec& r, std::size_t i, std::optional<Json>& out);
Ok json_list(const Rec& r, std::size_t i, std::vector<Json>& out);
// The same check without a copy: a view of the record's own sequence.
Ok json_list_view(const Rec& r, std::size_t i, std::span<const Json>& out);
Ok opt_json_list(const Rec& r, std::size_t i, std::optional<std::vector<Json>>& out);
Ok text_list(const Rec& r, std::size_t i, std::vector<std::string>& out);
Ok switches(const Rec& r, std::size_t i, BehaviorSwitches& out);

template <class T>
Ok nested(const Rec& r, std::size_t i, T& out, Decoded<T> (*decoder)(const Json&)) {
  const Json* v = r.at(i);
  if (!v) return missing(r, i);
  ASSIGN_OR_RETURN(out, decoder(*v));
  return {};
}

template <class T>
Ok opt_nested(const Rec& r, std::size_t i, std::optional<T>& out,
              Decoded<T> (*decoder)(const Json&)) {
  const Json* v = r.at(i);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  ASSIGN_OR_RETURN(out, decoder(*v));
  return {};
}

template <class T>
Decoded<std::vector<T>> decode_list(const Json& v, Decoded<T> (*element)(const Json&)) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    ASSIGN_OR_RETURN(auto d, element(e));
    out.push_back(std::move(d));
  }
  return out;
}

// The verdict of decoding every element of the sequence `v` with `into` (the same error), one
// record reused for all of them: its strings keep their buffers, so checking a long list
// allocates next to nothing.
template <class T>
Ok check_list(const Json& v, Ok (*into)(const Json&, T&)) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  T scratch;
  for (const Json& e : v) TRY(into(e, scratch));
  return {};
}

}  // namespace ondrix::prompts::detail
