#include <algorithm>

#include "drivers/records_internal.h"

namespace ondrix::drivers::records {
namespace {

// A member name no provider sends, kept beside a name that occurred twice in one object.
constexpr std::string_view DUPLICATE_MARK = "\x01duplicate:";

// Builds the document like the library's own parser, and marks repeated names.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(std::span<const std::string_view> keep) : keep_(keep) {}
  Json root;

  // A skipped value is never turned into a document node (no allocation for it).
  bool null() override { return skipped() || put(nullptr); }
  bool boolean(bool v) override { return skipped() || put(v); }
  bool number_integer(number_integer_t v) override { return skipped() || put(v); }
  bool number_unsigned(number_unsigned_t v) override { return skipped() || put(v); }
  bool number_float(number_float_t v, const string_t&) override { return skipped() || put(v); }
  bool string(string_t& v) override { return skipped() || put(std::move(v)); }
  bool binary(binary_t& v) override { return skipped() || put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_depth_) return true;
    if (!keep_.empty() && !std::binary_search(keep_.begin(), keep_.end(), std::string_view(k))) {
      skip_value_ = true;
      return true;
    }
    Json& obj = *stack_.back();
    if (obj.contains(k)) obj[std::string(DUPLICATE_MARK) + k] = nullptr;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::string error;

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[std::move(key_)];
    slot = std::move(v);
    return &slot;
  }
  // True when the scalar just read belongs to a member that is not built.
  bool skipped() {
    if (skip_depth_) return true;
    if (!skip_value_) return false;
    skip_value_ = false;
    return true;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (skip_depth_ || skip_value_) {
      skip_value_ = false;
      ++skip_depth_;
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    if (skip_depth_) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  std::span<const std::string_view> keep_;
  std::vector<Json*> stack_;
  std::string key_;
  int skip_depth_ = 0;       // inside a member that is not built
  bool skip_value_ = false;  // the next value belongs to such a member
};

std::string type_error(std::string_view name, std::string_view expected) {
  return "invalid type for `" + std::string(name) + "`, expected " + std::string(expected);
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text,
                                       std::span<const std::string_view> keep) {
  Builder b(keep);
  if (!Json::sax_parse(text, &b, Json::input_format_t::json, true))
    return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
  return std::move(b.root);
}

std::expected<Fields, std::string> read(const Json& value, std::string_view record,
                                        std::span<const std::string_view> members,
                                        std::size_t min_array) {
  Fields out(members.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < min_array || value.size() > members.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected("invalid type: expected " + std::string(record));
  // Marks sort before every name a provider sends, so an object without any comes first clean.
  const bool marked = !value.empty() && value.begin().key().starts_with(DUPLICATE_MARK);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (marked && value.contains(std::string(DUPLICATE_MARK) + std::string(members[i])))
      return std::unexpected("duplicate field `" + std::string(members[i]) + "`");
    if (auto it = value.find(members[i]); it != value.end()) out[i] = &*it;
  }
  return out;
}

std::expected<std::uint32_t, std::string> u32(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  auto r = opt_u32(v, name);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(type_error(name, "u32"));
  return **r;
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const Json* v,
                                                                 std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) return std::unexpected(type_error(name, "u32"));
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xffffffffull)
    return std::unexpected("invalid value for `" + std::string(name) + "`, expected u32");
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

std::expected<std::string, std::string> text(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!v->is_string()) return std::unexpected(type_error(name, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> opt_text(const Json* v,
                                                                std::string_view name) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(type_error(name, "a string"));
  return v->get<std::string>();
}

std::expected<const Json*, std::string> list(const Json* v, std::string_view name) {
  if (!v) return std::unexpected("missing field `" + std::string(name) + "`");
  if (!v->is_array()) return std::unexpected(type_error(name, "a sequence"));
  return v;
}

}  // namespace ondrix::drivers::records
