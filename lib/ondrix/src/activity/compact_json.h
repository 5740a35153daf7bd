// Compact JSON text of a value, byte for byte what the JSON library's dump writes with no indent,
// UTF-8 kept and invalid UTF-8 replaced, in one pass without a temporary per node. Doubles take
// the standard library's shortest round-trip digits in the dump's layout: the same bytes but for
// the rare value (about one in a thousand) whose digits the library's generator picks otherwise;
// both read back as the same value. An activity's
// metadata is written once, when the record is submitted: the upload carries that text, and the
// row takes the values themselves.
#pragma once

#include <cstdint>
#include <string>

#include "ondrix/types.h"

namespace ondrix::activity {

// Appends the text of `v` to `out`. When `exact` is given, it is cleared if the text will not
// read back as `v` itself: a float that is not finite (written as null), text that is not valid
// UTF-8 (written with replacement characters) or a binary value.
void append_compact_json(std::string& out, const Json& v, bool* exact = nullptr);

// The same for numbers.
void append_json_number(std::string& out, std::int64_t v);
void append_json_number(std::string& out, std::uint64_t v);
void append_json_number(std::string& out, double v, bool* exact = nullptr);

// The same for a text as a JSON string. True when the string holds the text as it stands,
// between its quotes.
bool append_json_text(std::string& out, std::string_view text, bool* exact = nullptr);

// A member's key and its colon, after a comma unless it is the first. True as above.
bool append_json_key(std::string& out, std::string_view key, bool comma, bool* exact = nullptr);

// The same for an object, whose member values `write_value(key, value)` appends to `out`.
template <class WriteValue>
void append_compact_object(std::string& out, const Json::object_t& object, WriteValue&& write_value,
                           bool* exact = nullptr) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    append_json_key(out, key, !first, exact);
    first = false;
    write_value(key, value);
  }
  out += '}';
}

}  // namespace ondrix::activity
