// Strict reading of JSON records from outside (product-API and provider replies and streamed
// events, token files, JWT payloads) into nlohmann-json values, with a reader of our own.
//
// The shape of the expected record says how each value is read. Members that a record does not
// name are skipped without being built or examined: whatever they hold (keys given twice, numbers
// beyond the range of a double, deep nesting) cannot fail the reading. Values that are kept are
// checked: a number beyond the double range fails, and so does a key given twice, unless the
// shape lets the later value win.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/no_destructor.h"

namespace veltrane::jsonread {

struct Shape;

struct Member {
  std::string_view name;
  const Shape* shape;
};

struct Shape {
  enum class Kind : std::uint8_t {
    Strict,   // kept whole; a key given twice in any object inside fails the reading
    Loose,    // kept whole; a key given twice keeps the later value
    Record,   // an object of named members, each read by its shape; other members are skipped
    Map,      // an object of free keys (a key given twice keeps the later value), values `element`
    List,     // an array whose elements are read by `element`
    Ignored,  // checked for syntax only and read as null, whatever it holds
  };
  enum class Repeats : std::uint8_t {
    Any,        // Record: any key given twice fails, named or not
    Named,      // Record: only a named member given twice fails
    LaterWins,  // Record: a member given twice keeps the later value
  };

  Kind kind = Kind::Strict;
  std::vector<Member> members;  // Record
  Repeats repeats = Repeats::Any;
  // Record given as a JSON array of its values: the shape of each position (further elements are
  // read Strict). Empty: an array in a Record's place is kept Strict for the decoder to refuse.
  std::vector<const Shape*> positional;
  const Shape* element = nullptr;  // Map and List; null means Strict
};

// Like every shape a reader names: threads may still read by them while the process exits.
inline const Shape& strict_shape() {
  static const base::NoDestructor<Shape> held;
  return *held;
}
inline const Shape& loose_shape() {
  static const base::NoDestructor<Shape> held(Shape{.kind = Shape::Kind::Loose});
  return *held;
}
inline const Shape& ignored_shape() {
  static const base::NoDestructor<Shape> held(Shape{.kind = Shape::Kind::Ignored});
  return *held;
}

// One JSON value (RFC 8259: strings of well-formed UTF-8, a byte-order mark before it allowed),
// white space around it allowed and nothing else after it, read by `shape` (which must outlive
// the call). The error names a fault by its kind and byte offset, never by the text around it:
// "syntax error at byte N: ...", "number overflow at byte N: ...", or "duplicate field `name`".
std::expected<nlohmann::json, std::string> read(std::string_view text, const Shape& shape);

// A failed reading told in two ways: `kind` and `offset` quote nothing of the text, for callers
// whose text carries secrets (a sign-in reply's tokens) and must stay out of logs; `text` is
// the reader's own description, which may quote a member name.
struct Failure {
  enum class Kind : std::uint8_t {
    Syntax,        // not JSON: a bad token, a cut-off text, invalid UTF-8, text after the value
    NumberRange,   // a kept number beyond the range of a double
    DuplicateKey,  // a key given twice where the shape does not allow it
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // index (from 0) of the byte at which the failure was found
  std::string text;
};
std::string_view kind_name(Failure::Kind kind);
// "<kind name> at byte <offset>": safe to log whatever the text held.
std::string describe_quietly(const Failure& failure);

// As read(), with the failure in both forms.
std::expected<nlohmann::json, Failure> read_detailed(std::string_view text, const Shape& shape);

}  // namespace veltrane::jsonread
