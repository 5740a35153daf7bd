#include "jsonread/jsonread.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>

namespace veltrane::jsonread {
namespace {

using json = nlohmann::json;

// nlohmann-json's parser stops at the first number too large for a double, wherever it stands.
// Such numbers are found beforehand, replaced by 0, and known again by their place in the order
// of the numbers of the text, so that only a kept one fails the reading.
struct Overflows {
  std::vector<std::size_t> ordinals;  // ascending
  std::vector<std::string> tokens;    // as written, for the error text
  std::vector<std::size_t> offsets;   // where each starts in the original text
  std::string text;                   // the text with each of them replaced; empty when none

  // A byte count of the replaced text as a byte count of the original one.
  std::size_t original_offset(std::size_t offset) const {
    std::size_t grown = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] - grown >= offset) break;  // starts at or after `offset` once replaced
      grown += tokens[i].size() - 1;
    }
    return offset + grown;
  }
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && digit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool overflows_double(std::string_view token) {
  // The C locale's decimal point, whatever the program's locale says.
  static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string s(token);
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, C_LOCALE);
  return errno == ERANGE && std::isinf(v);
}

Overflows find_overflows(std::string_view text) {
  Overflows out;
  std::size_t ordinal = 0, copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (c != '-' && !digit(c)) continue;
    std::size_t end = i;
    while (end < text.size() && (digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
      ++end;
    std::string_view token = text.substr(i, end - i);
    // A run that is no number token fails the parse anyway; leave it for the reader's error.
    if (is_json_number(token) && overflows_double(token)) {
      out.text.append(text.substr(copied, i - copied));
      out.text += '0';
      copied = end;
      out.ordinals.push_back(ordinal);
      out.tokens.emplace_back(token);
      out.offsets.push_back(i);
    }
    ++ordinal;
    i = end - 1;
  }
  if (!out.ordinals.empty()) out.text.append(text.substr(copied));
  return out;
}

const Shape& strict_or(const Shape* s) { return s ? *s : STRICT; }

// A count of bytes read as the index of the last of them: where a failure was found.
std::size_t last_byte(std::size_t count) { return count > 0 ? count - 1 : 0; }

// The parser's input, counting the bytes it has taken, so that a failure the reader finds
// (which the parser's callbacks do not place) is told by its position.
class CountingInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingInput(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingInput& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingInput operator++(int) {
    CountingInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingInput& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

class Reader final : public json::json_sax_t {
 public:
  Reader(const Shape& root, const Overflows& overflows, const std::size_t& taken)
      : root_shape_(root), over_(overflows), taken_(taken) {}

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  Failure::Kind error_kind() const { return error_kind_; }
  std::size_t error_offset() const { return error_offset_; }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return number(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    f.next = &STRICT;
    f.skip_next = false;
    bool check = false;
    switch (f.shape->kind) {
      case Shape::Kind::Strict:
        check = true;
        break;
      case Shape::Kind::Loose:
        f.next = &LOOSE;
        break;
      case Shape::Kind::Map:
        f.next = &strict_or(f.shape->element);
        break;
      case Shape::Kind::List:  // not an object's shape: start() reads a List as an object Strict
        break;
      case Shape::Kind::Record: {
        const Member* m = nullptr;
        for (const auto& candidate : f.shape->members)
          if (candidate.name == k) m = &candidate;
        if (m) f.next = &strict_or(m->shape);
        f.skip_next = !m;
        check = f.shape->repeats == Shape::Repeats::Any ||
                (f.shape->repeats == Shape::Repeats::Named && m);
        break;
      }
    }
    if (check && !f.seen.insert(k).second)
      return fail("duplicate field `" + k + "`", Failure::Kind::DuplicateKey);
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    return fail(e.what(), Failure::Kind::Syntax, over_.original_offset(last_byte(position)));
  }

 private:
  struct Frame {
    json* value;
    const Shape* shape;  // as the container is read: Strict, Loose, Record, Map or List
    bool object;
    std::size_t index = 0;
    std::set<std::string, std::less<>> seen;
    std::string key;
    const Shape* next = &STRICT;
    bool skip_next = false;
  };

  // `at` counts bytes of the original text; by default, where the parser stands.
  bool fail(std::string text, Failure::Kind kind = Failure::Kind::Syntax,
            std::optional<std::size_t> at = std::nullopt) {
    if (error_.empty()) {
      error_ = std::move(text);
      error_kind_ = kind;
      error_offset_ = at ? *at : over_.original_offset(last_byte(taken_));
    }
    return false;
  }

  // Where the next value goes: its shape, or nullptr when it is skipped.
  const Shape* place() {
    if (stack_.empty()) return &root_shape_;
    Frame& f = stack_.back();
    if (f.object) return f.skip_next ? nullptr : f.next;
    std::size_t i = f.index++;
    switch (f.shape->kind) {
      case Shape::Kind::Loose:
        return &LOOSE;
      case Shape::Kind::List:
        return &strict_or(f.shape->element);
      case Shape::Kind::Record:
        return i < f.shape->positional.size() ? &strict_or(f.shape->positional[i]) : &STRICT;
      default:
        return &STRICT;
    }
  }

  json* put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.object) {
      json& slot = (*f.value)[f.key];  // a repeat that the shape allows: the later value wins
      slot = std::move(v);
      return &slot;
    }
    f.value->push_back(std::move(v));
    return &f.value->back();
  }

  bool scalar(json v) {
    if (skip_depth_ > 0 || !place()) return true;
    put(std::move(v));
    return true;
  }

  bool number(json v) {
    std::size_t ordinal = numbers_++;
    bool too_large = next_over_ < over_.ordinals.size() && over_.ordinals[next_over_] == ordinal;
    if (too_large) ++next_over_;
    if (skip_depth_ > 0) return true;
    const Shape* shape = place();
    if (!shape) return true;
    if (too_large)
      return fail("[json.exception.out_of_range.406] number overflow parsing '" +
                      over_.tokens[next_over_ - 1] + "'",
                  Failure::Kind::NumberRange, over_.offsets[next_over_ - 1]);
    put(std::move(v));
    return true;
  }

  bool start(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Shape* shape = place();
    if (!shape) {
      skip_depth_ = 1;
      return true;
    }
    // A container in a place that expects the other kind is kept Strict for the decoder to
    // refuse; a record may come as an array of its values where its shape says how.
    const Shape* as = shape;
    switch (shape->kind) {
      case Shape::Kind::Record:
        if (!object && shape->positional.empty()) as = &STRICT;
        break;
      case Shape::Kind::Map:
        if (!object) as = &STRICT;
        break;
      case Shape::Kind::List:
        if (object) as = &STRICT;
        break;
      default:
        break;
    }
    json* slot = put(object ? json::object() : json::array());
    stack_.push_back(Frame{slot, as, object});
    return true;
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const Shape& root_shape_;
  const Overflows& over_;
  const std::size_t& taken_;
  Failure::Kind error_kind_ = Failure::Kind::Syntax;
  std::size_t error_offset_ = 0;
  json root_;
  std::vector<Frame> stack_;
  int skip_depth_ = 0;
  std::size_t numbers_ = 0, next_over_ = 0;
  std::string error_;
};

}  // namespace

std::string_view kind_name(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::Syntax:
      return "invalid JSON";
    case Failure::Kind::NumberRange:
      return "number out of range";
    case Failure::Kind::DuplicateKey:
      return "duplicate key";
  }
  return "invalid JSON";
}

std::string describe_quietly(const Failure& failure) {
  return std::string(kind_name(failure.kind)) + " at byte " + std::to_string(failure.offset);
}

std::expected<nlohmann::json, Failure> read_detailed(std::string_view text, const Shape& shape) {
  Overflows overflows = find_overflows(text);
  std::string_view input = overflows.ordinals.empty() ? text : std::string_view(overflows.text);
  std::size_t taken = 0;
  Reader reader(shape, overflows, taken);
  bool ok = false;
  try {
    ok = json::sax_parse(CountingInput(input.data(), &taken),
                         CountingInput(input.data() + input.size(), &taken), &reader,
                         json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(
        Failure{Failure::Kind::Syntax, overflows.original_offset(last_byte(taken)), e.what()});
  }
  if (!ok) {
    if (reader.error().empty())
      return std::unexpected(Failure{Failure::Kind::Syntax,
                                     overflows.original_offset(last_byte(taken)), "invalid JSON"});
    return std::unexpected(Failure{reader.error_kind(), reader.error_offset(), reader.error()});
  }
  return reader.take();
}

std::expected<nlohmann::json, std::string> read(std::string_view text, const Shape& shape) {
  auto value = read_detailed(text, shape);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

}  // namespace veltrane::jsonread
