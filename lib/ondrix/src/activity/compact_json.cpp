#include "activity/compact_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/json_string.h"
#include "utf8/utf8.h"

namespace ondrix::activity {

void append_json_number(std::string& out, std::int64_t v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void append_json_number(std::string& out, std::uint64_t v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void append_json_number(std::string& out, double v, bool* exact) {
  if (!std::isfinite(v)) {
    if (exact) *exact = false;
    out += "null";
    return;
  }
  // The shortest digits that read back as `v`, laid out as the JSON library's dump lays them out:
  // plain decimals while the point falls within 15 digits of the first one and no more than 4
  // places before it ("100.0", "0.0001"), else one digit, the rest after a point, and an exponent
  // with its sign and at least two digits ("1e+21", "5e-324").
  std::array<char, 32> sci;
  const auto r =
      std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific);
  const std::string_view text(sci.data(), static_cast<std::size_t>(r.ptr - sci.data()));
  const std::size_t e_at = text.find('e');
  const bool negative = text.front() == '-';
  std::array<char, 20> digits;
  std::size_t k = 0;  // the significant digits
  for (char c : text.substr(negative, e_at - negative))
    if (c != '.') digits[k++] = c;
  int exponent = 0;  // of the first digit
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(),
                  exponent);
  const int n = exponent + 1;  // the point's place after the first digit
  constexpr int MIN_EXP = -4, MAX_EXP = 15;
  const std::string_view d(digits.data(), k);
  if (negative) out += '-';
  if (static_cast<int>(k) <= n && n <= MAX_EXP) {
    out += d;
    out.append(static_cast<std::size_t>(n) - k, '0');
    out += ".0";
  } else if (0 < n && n <= MAX_EXP) {
    out += d.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += d.substr(static_cast<std::size_t>(n));
  } else if (MIN_EXP < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d;
  } else {
    out += d.front();
    if (k > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    append_json_number(out, static_cast<std::uint64_t>(magnitude));
  }
}

namespace {

// head, text and tail in one step: a text is written in a few pieces, and each append of its
// own costs more than the copy.
void append_parts(std::string& out, std::string_view head, std::string_view text,
                  std::string_view tail) {
  const std::size_t at = out.size();
  const std::size_t total = at + head.size() + text.size() + tail.size();
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* q = p + at;
    std::memcpy(q, head.data(), head.size());
    q += head.size();
    std::memcpy(q, text.data(), text.size());
    q += text.size();
    std::memcpy(q, tail.data(), tail.size());
    return total;
  });
}

}  // namespace

bool append_json_key(std::string& out, std::string_view key, bool comma, bool* exact) {
  if (veltrane::codec::json_string_is_verbatim(key)) {
    append_parts(out, comma ? ",\"" : "\"", key, "\":");
    return true;
  }
  if (comma) out += ',';
  append_json_text(out, key, exact);
  out += ':';
  return false;
}

bool append_json_text(std::string& out, std::string_view text, bool* exact) {
  // Most texts need nothing: copied whole, with their quotes, in one step.
  if (veltrane::codec::json_string_is_verbatim(text)) {
    append_parts(out, "\"", text, "\"");
    return true;
  }
  if (exact && !veltrane::utf8::is_valid(text)) *exact = false;
  veltrane::codec::append_json_string(out, text);
  return false;
}

void append_compact_json(std::string& out, const Json& v, bool* exact) {
  switch (v.type()) {
    case Json::value_t::object:
      append_compact_object(
          out, v.get_ref<const Json::object_t&>(),
          [&](const std::string&, const Json& value) { append_compact_json(out, value, exact); },
          exact);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact_json(out, value, exact);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_json_text(out, v.get_ref<const std::string&>(), exact);
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      append_json_number(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_json_number(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_number(out, v.get<double>(), exact);
      return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      if (exact) *exact = false;
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace ondrix::activity
