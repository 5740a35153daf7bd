#include "jsonread/jsonread.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "utf8/utf8.h"

namespace veltrane::jsonread {
namespace {

using json = nlohmann::json;

const Shape& strict_or(const Shape* s) { return s ? *s : strict_shape(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One reading. Kept values are built as they are read; skipped ones are only checked for
// syntax, so nothing inside them (a repeated key, a number beyond a double, any depth) can
// fail the reading. Both walks keep their own stack: nesting costs heap, never the C++ stack.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    // A byte-order mark before the value is accepted, as the JSON libraries of our peers do.
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  }

  std::expected<json, Failure> run(const Shape& shape) {
    json root;
    if (!kept(root, shape)) return std::unexpected(std::move(failure_));
    space();
    if (p_ != end_) {
      // Placed where a JSON lexer finds it: in a word that starts like a literal, at the first
      // byte that differs.
      std::string_view word;
      if (*p_ == 't' || *p_ == 'f' || *p_ == 'n') (void)literal_prefix(word);
      syntax("unexpected text after the value");
      return std::unexpected(std::move(failure_));
    }
    return root;
  }

 private:
  struct Frame {
    json* node;
    const Shape* shape;  // as the container is read: Strict, Loose, Record, Map or List
    bool object;
    std::size_t index = 0;
    std::vector<std::string> skipped_names;  // a Record that refuses any repeat
  };

  bool fail(Failure::Kind kind, std::size_t offset, std::string text) {
    if (failure_.text.empty()) failure_ = Failure{kind, offset, std::move(text)};
    return false;
  }
  // At the byte where the text stopped being JSON.
  bool syntax(std::string_view what) {
    const auto at = static_cast<std::size_t>(p_ - begin_);
    return fail(Failure::Kind::Syntax, at,
                "syntax error at byte " + std::to_string(at) + ": " + std::string(what));
  }
  bool truncated() { return syntax("unexpected end of input"); }

  void space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // A string at p_ (its opening quote). `value` views the text between the quotes when it holds
  // no escape, else `scratch`, where the escapes are decoded.
  bool string(std::string_view& value, std::string& scratch) {
    const char* start = ++p_;
    const char* run = start;
    bool escaped = false;
    for (;;) {
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return syntax("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch.append(run, p_);
          value = scratch;
        } else {
          value = std::string_view(start, p_ - start);
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax("control character in a string");
      if (c >= 0x80) {
        auto d = utf8::decode(std::string_view(p_, end_ - p_), 0);
        if (!d.valid) return syntax("ill-formed UTF-8 in a string");
        p_ += d.length;
        continue;
      }
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(run, p_);
      if (!escape(scratch)) return false;
      run = p_;
    }
  }

  // The escape at p_ (its backslash), decoded onto `out`.
  bool escape(std::string& out) {
    if (++p_ == end_) return syntax("unterminated string");
    const char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        p_ -= 2;
        return syntax("invalid escape in a string");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone low surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return syntax("high surrogate not followed by a low one");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return syntax("high surrogate not followed by a low one");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return syntax("invalid \\u escape");
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      cp <<= 4;
      if (is_digit(h))
        cp |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return syntax("invalid \\u escape");
    }
    return true;
  }

  // A number at p_; built into `out` when it is kept (null: only its form is checked). Whole
  // numbers that fit 64 bits stay integers, others are read as doubles; a double out of range
  // fails, one too small for a double reads as its nearest value.
  bool number(json* out) {
    const char* start = p_;
    bool whole = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      if (++p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return syntax("invalid number");
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!out) return true;
    if (whole) {
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          *out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          *out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small: strtod tells the two apart (the C locale's decimal point,
      // whatever the program's locale says).
      static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      const std::string token(start, p_);
      d = strtod_l(token.c_str(), nullptr, C_LOCALE);
      if (std::isinf(d)) {
        // named by where the number starts, never by the reply's text
        const auto at = static_cast<std::size_t>(start - begin_);
        return fail(
            Failure::Kind::NumberRange, at,
            "number overflow at byte " + std::to_string(at) + ": beyond the range of a double");
      }
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return syntax("invalid number");
    }
    *out = d;
    return true;
  }

  // Advances over as much of the literal that p_'s first letter names as the text holds; true
  // when all of it is there.
  bool literal_prefix(std::string_view& word) {
    word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
    for (char c : word) {
      if (p_ == end_ || *p_ != c) return false;
      ++p_;
    }
    return true;
  }

  // true, false or null at p_ (its first letter chose which); a mismatch is placed at the
  // first byte that differs.
  bool literal(json* out) {
    std::string_view word;
    if (!literal_prefix(word)) return syntax("invalid literal");
    if (!out) return true;
    if (word == "null")
      *out = nullptr;
    else
      *out = word == "true";
    return true;
  }

  // A scalar at p_ (white space skipped), built into `out` unless it is null.
  bool scalar(json* out) {
    const char c = *p_;
    if (c == '"') {
      std::string_view v;
      if (!string(v, scratch_)) return false;
      if (out) *out = std::string(v);
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') return literal(out);
    if (c == '-' || is_digit(c)) return number(out);
    return syntax("unexpected character");
  }

  // A member's name and its colon.
  bool name(std::string_view& key) {
    space();
    if (p_ == end_) return truncated();
    if (*p_ != '"') return syntax("expected a member name");
    if (!string(key, key_scratch_)) return false;
    key_last_ = static_cast<std::size_t>(p_ - begin_) - 1;  // its closing quote
    space();
    if (p_ == end_) return truncated();
    if (*p_ != ':') return syntax("expected ':'");
    ++p_;
    return true;
  }

  // Checks the value at p_ without building it.
  bool skip() {
    std::string& closers = skip_stack_;
    closers.clear();
    std::string_view ignored;
    for (;;) {
      space();
      if (p_ == end_) return truncated();
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        space();
        const char close = c == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
        } else {
          closers.push_back(close);
          if (close == '}' && !name(ignored)) return false;
          continue;
        }
      } else if (!scalar(nullptr)) {
        return false;
      }
      // after a value: close what ends here, then the next item
      for (;;) {
        if (closers.empty()) return true;
        space();
        if (p_ == end_) return truncated();
        if (*p_ == closers.back()) {
          ++p_;
          closers.pop_back();
          continue;
        }
        if (*p_ != ',')
          return syntax(closers.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        if (closers.back() == '}' && !name(ignored)) return false;
        break;
      }
    }
  }

  // Placed at the last byte of the repeated name.
  bool duplicate(std::string_view key) {
    return fail(Failure::Kind::DuplicateKey, key_last_,
                "duplicate field `" + std::string(key) + "`");
  }

  // How a container is read in a place of `shape`. One of the other kind is kept Strict for the
  // decoder to refuse; a record may come as an array of its values where its shape says how.
  static const Shape& as_container(const Shape& shape, bool object) {
    switch (shape.kind) {
      case Shape::Kind::Record:
        return !object && shape.positional.empty() ? strict_shape() : shape;
      case Shape::Kind::Map:
        return object ? shape : strict_shape();
      case Shape::Kind::List:
        return object ? strict_shape() : shape;
      default:
        return shape;
    }
  }

  // Starts the next item of the innermost container (its separator already read): a member's
  // name with what it says of the member, or an array element. `slot` is where its value goes,
  // or null when the member is skipped.
  bool item(Frame& f, json*& slot, const Shape*& shape) {
    if (!f.object) {
      const std::size_t i = f.index++;
      switch (f.shape->kind) {
        case Shape::Kind::Loose:
          shape = &loose_shape();
          break;
        case Shape::Kind::List:
          shape = &strict_or(f.shape->element);
          break;
        case Shape::Kind::Record:
          shape =
              i < f.shape->positional.size() ? &strict_or(f.shape->positional[i]) : &strict_shape();
          break;
        default:
          shape = &strict_shape();
          break;
      }
      auto& array = f.node->get_ref<json::array_t&>();
      array.emplace_back();
      slot = &array.back();
      return true;
    }
    std::string_view key;
    if (!name(key)) return false;
    bool refuse_repeat = false;
    shape = &strict_shape();
    switch (f.shape->kind) {
      case Shape::Kind::Strict:
        refuse_repeat = true;
        break;
      case Shape::Kind::Loose:
        shape = &loose_shape();
        break;
      case Shape::Kind::Map:
        shape = &strict_or(f.shape->element);
        break;
      case Shape::Kind::List:  // never an object's shape: as_container reads it Strict
      case Shape::Kind::Ignored:
        break;
      case Shape::Kind::Record: {
        const Member* m = nullptr;
        for (const auto& candidate : f.shape->members)
          if (candidate.name == key) m = &candidate;
        const bool any = f.shape->repeats == Shape::Repeats::Any;
        if (!m) {
          if (any) {
            for (const auto& seen : f.skipped_names)
              if (seen == key) return duplicate(key);
            f.skipped_names.emplace_back(key);
          }
          slot = nullptr;
          return true;
        }
        shape = &strict_or(m->shape);
        refuse_repeat = any || f.shape->repeats == Shape::Repeats::Named;
        break;
      }
    }
    auto [it, added] = f.node->get_ref<json::object_t&>().try_emplace(std::string(key));
    if (!added) {
      if (refuse_repeat) return duplicate(key);
      it->second = nullptr;  // a repeat that the shape allows: the later value wins
    }
    slot = &it->second;
    return true;
  }

  bool kept(json& root, const Shape& root_shape) {
    std::vector<Frame> stack;
    json* slot = &root;
    const Shape* shape = &root_shape;
    for (;;) {
      // the value for `slot`, read by `shape`
      space();
      if (p_ == end_) return truncated();
      bool opened = false;
      if (shape->kind == Shape::Kind::Ignored) {
        *slot = nullptr;
        if (!skip()) return false;
      } else if (*p_ == '{' || *p_ == '[') {
        const bool object = *p_ == '{';
        ++p_;
        *slot = object ? json::object() : json::array();
        stack.push_back(Frame{slot, &as_container(*shape, object), object});
        opened = true;
      } else if (!scalar(slot)) {
        return false;
      }
      // then the next value to build: close what ends, skip what is not kept
      for (;;) {
        if (stack.empty()) return true;
        Frame& f = stack.back();
        const char close = f.object ? '}' : ']';
        space();
        if (p_ == end_) return truncated();
        if (*p_ == close) {
          ++p_;
          stack.pop_back();
          opened = false;
          continue;
        }
        if (!opened) {
          if (*p_ != ',') return syntax(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
          ++p_;
        }
        opened = false;
        if (!item(f, slot, shape)) return false;
        if (slot) break;
        if (!skip()) return false;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Failure failure_;
  std::size_t key_last_ = 0;           // where the last member name read ends
  std::string scratch_, key_scratch_;  // decoded strings with escapes
  std::string skip_stack_;             // the closing brackets of a skipped value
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
  return Reader(text).run(shape);
}

std::expected<nlohmann::json, std::string> read(std::string_view text, const Shape& shape) {
  auto value = read_detailed(text, shape);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

}  // namespace veltrane::jsonread
