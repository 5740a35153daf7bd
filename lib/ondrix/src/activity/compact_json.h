// Compact JSON text of a value, byte for byte what the JSON library's dump writes with no indent,
// UTF-8 kept and invalid UTF-8 replaced, in one pass without a temporary per node. An activity's
// metadata is written once, when the record is submitted: the upload carries that text, and the
// row takes the values themselves.
#pragma once

#include <string>

#include "ondrix/types.h"

namespace ondrix::activity {

// Appends the text of `v` to `out`.
void append_compact_json(std::string& out, const Json& v);

// The same for a text as a JSON string.
void append_json_string(std::string& out, std::string_view text);

// The same for an object, calling `member(key, value, begin, end)` with the offsets in `out` of
// each member's value text.
template <class OnMember>
void append_compact_object(std::string& out, const Json::object_t& object, OnMember&& member) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    const std::size_t begin = out.size();
    append_compact_json(out, value);
    member(key, value, begin, out.size());
  }
  out += '}';
}

}  // namespace ondrix::activity
