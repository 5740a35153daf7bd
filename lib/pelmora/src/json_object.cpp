#include <nlohmann/json.hpp>
#include <set>

#include "json_object_internal.h"
#include "utf8/utf8.h"

namespace veltrane::pelmora::detail {

namespace {

using json = nlohmann::json;

class FieldReader final : public json::json_sax_t {
 public:
  FieldReader(std::span<const FieldSpec> fields, DuplicateRule duplicates)
      : fields_(fields), duplicates_(duplicates), values_(fields.size()), seen_(fields.size()) {}

  std::vector<FieldValue> take() { return std::move(values_); }
  bool saw_object() const { return saw_object_; }

  bool null() override { return scalar(std::monostate{}, true); }
  bool boolean(bool) override { return scalar(std::monostate{}, false); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(std::monostate{}, false);
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(std::monostate{}, false);
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && current_ && fields_[*current_].kind == FieldKind::String)
      return store(FieldValue(std::move(v)));
    return scalar(std::monostate{}, false);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (saw_object_) return false;
      saw_object_ = true;
    } else if (depth_ == 1 && current_) {
      return false;  // a named field must be a scalar
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) current_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && current_)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) current_.reset();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_.reset();
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == k) current_ = i;
    }
    if (current_) {
      if (seen_[*current_]) return false;
      seen_[*current_] = true;
    } else if (duplicates_ == DuplicateRule::AnyKey && !other_keys_.insert(k).second) {
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar at the top level is no object; inside an ignored value it is skipped. For a named
  // field, `null_ok` marks the value that means "absent".
  bool scalar(FieldValue v, bool null_ok) {
    if (depth_ == 0) return false;
    if (depth_ > 1 || !current_) return true;
    if (!null_ok) return false;
    return store(std::move(v));
  }
  bool integer(int64_t v) {
    if (depth_ == 1 && current_ && fields_[*current_].kind == FieldKind::Integer)
      return store(FieldValue(v));
    return scalar(std::monostate{}, false);
  }
  bool store(FieldValue v) {
    values_[*current_] = std::move(v);
    current_.reset();
    return true;
  }

  std::span<const FieldSpec> fields_;
  DuplicateRule duplicates_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::set<std::string, std::less<>> other_keys_;
  std::optional<size_t> current_;
  int depth_ = 0;
  bool saw_object_ = false;
};

}  // namespace

std::optional<std::vector<FieldValue>> read_object_fields(std::string_view text,
                                                          std::span<const FieldSpec> fields,
                                                          DuplicateRule duplicates) {
  // nlohmann-json skips a leading byte-order mark; strict JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF") || !veltrane::utf8::is_valid(text)) return std::nullopt;
  FieldReader reader(fields, duplicates);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true,
                         false))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!reader.saw_object()) return std::nullopt;
  return reader.take();
}

}  // namespace veltrane::pelmora::detail
