/*
 * Turns numbers, JSON values and the profiling statistics of variables into the text placed in
 * prompts. Small formatters at the top write single values; the statistics writer fills a stored
 * template with them. It first tries to write the filled template straight into the output, and
 * falls back to building each value as a string and replacing placeholders when a brace in a value
 * could make the two ways differ. Both ways must yield the same text, so a change to how a value
 * is written has to be made in both.
 */
#include <algorithm>
#include <charconv>

#include "base/no_destructor.h"
#include "ondrix/blocks/texts.h"
#include "sections_internal.h"

namespace ondrix::prompts {

// Never uses an exponent and adds no trailing zeros: 0.1 gives "0.1", 2.0 gives "2" and 1e21 gives
// a 1 with 21 zeros. If the digits did not fit the buffer the result would be empty. The one-pass
// statistics writer repeats this conversion and must stay in step with it.
std::string format_float(double value) {
  // Fixed notation with the shortest round-trip digits; up to ~330 characters for extremes.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string compact_json(const Json& v) {
  // Integers, booleans and plain strings are written directly: the serializer's set-up costs
  // more than the value when a schema of thousands of variables is written. Everything else,
  // and every string that needs an escape, goes through the serializer.
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // Plain means printable ASCII without a quote or backslash, so that adding quotes gives
      // valid JSON. A byte of 0x80 or above, as in any accented letter, is not plain and goes to
      // the serializer, which also deals with malformed UTF-8.
      bool plain = std::ranges::all_of(s, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
      });
      if (plain) return "\"" + s + "\"";
      break;
    }
    default:
      break;
  }
  // No indentation, and non-ASCII characters are left as they are, not escaped. Invalid UTF-8 is
  // written as the replacement character; the serializer's default would be to throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the parts with dots and leaves out the database with its dot when it is absent: "sales",
// "public", "orders" gives sales.public.orders, and without a database public.orders.
std::string qualified_table_label(const std::optional<std::string>& database,
                                  std::string_view schema, std::string_view table) {
  std::string out;
  if (database) {
    out += *database;
    out += '.';
  }
  out += schema;
  out += '.';
  out += table;
  return out;
}

namespace schema::records {

std::string format_number_with_commas(std::int64_t value) {
  // The sign goes before the grouped digits of the magnitude (-1,000, never -,100).
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude
  // 9223372036854775808 does not fit the signed type; negating it as signed would overflow.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test
    // on i keeps 123456 from starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {
// Appends database.schema.table.variable, without the first part when there is no database. It is
// a template because VariableData and VariableRef have the same field names but are different
// types.
template <class V>
void append_qualified(std::string& out, const V& v) {
  if (v.database_label) {
    out += *v.database_label;
    out += '.';
  }
  out += v.schema_label;
  out += '.';
  out += v.table_label;
  out += '.';
  out += v.variable_label;
}

template <class V>
std::string qualified_variable(const V& v) {
  std::string out;
  append_qualified(out, v);
  return out;
}
}  // namespace

std::string format_qualified_variable(const VariableData& v) { return qualified_variable(v); }
std::string format_qualified_variable(const VariableRef& v) { return qualified_variable(v); }
// Adds to the end of `out` without clearing it, so a caller writing many lines can put a prefix
// there and reuse one buffer.
void append_qualified_variable(std::string& out, const VariableData& v) {
  append_qualified(out, v);
}
void append_qualified_variable(std::string& out, const VariableRef& v) { append_qualified(out, v); }

std::string format_statistics(const VariableData& v) {
  std::string out;
  append_statistics(out, v);
  return out;
}

namespace {
// `V` is VariableData or VariableRef: JSON fields are optional values in one and pointers in the
// other, read alike.
constexpr std::string_view STATISTICS_PLACEHOLDERS[] = {"{profiled_min}",
                                                        "{profiled_max}",
                                                        "{profiled_distinct}",
                                                        "{profiled_non_null}",
                                                        "{profiled_null_count}",
                                                        "{profiled_null_ratio}",
                                                        "{profiled_mean}",
                                                        "{profiled_stddev}",
                                                        "{profiled_avg_length}",
                                                        "{profiled_distinct_ratio}",
                                                        "{profiled_value_samples}",
                                                        "{profiled_values_unique}",
                                                        "{profiled_at}"};

// Whether compact_json of `v` could hold a brace; structured values always count as such.
bool json_holds_brace(const Json& v) {
  if (v.is_string()) return holds_brace(v.get_ref<const std::string&>());
  return v.is_structured();
}
// An absent list is written as the marker, which is tested for braces separately, so it counts as
// brace-free here.
template <class L>
bool list_holds_brace(const L& l) {
  if (!l) return false;
  for (const Json& e : *l)
    if (json_holds_brace(e)) return true;
  return false;
}

// A 64-bit integer needs at most 20 characters, sign included, so the buffer suffices and the
// error code needs no test.
template <class N>
void append_number(std::string& out, N n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}
// The library's is_number_integer() is true for unsigned values as well, hence the second test.
// Without it 18446744073709551615 would be read as a signed number and printed as -1.
void append_compact_json(std::string& out, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned())
    append_number(out, v.get<std::int64_t>());
  else if (v.is_number_unsigned())
    append_number(out, v.get<std::uint64_t>());
  else
    out += compact_json(v);
}

// The statistics written straight into `out` from the cut template, with no value as a string
// of its own; false (with nothing written) where a value could hold a brace, so that the filling
// in turn of the general path could differ.
template <class V>
bool write_statistics_in_one_pass(std::string& out, const V& v, std::string_view marker) {
  // Batch threads render prompts while the process exits.
  static const veltrane::base::NoDestructor<SplitText> TEMPLATE(
      texts::stored(texts::TextId::statistics_template), STATISTICS_PLACEHOLDERS);
  // Every text that could be inserted is tested before the first write, so a false return leaves
  // `out` untouched and the caller can start over. A sample value such as "{profiled_at}" is the
  // case at stake: replacing placeholders one after another may fill it, while this path would
  // copy it literally.
  if (!TEMPLATE->usable() || holds_brace(marker) ||
      (v.profiled_min && json_holds_brace(*v.profiled_min)) ||
      (v.profiled_max && json_holds_brace(*v.profiled_max)) ||
      list_holds_brace(v.profiled_value_samples) || list_holds_brace(v.profiled_values_unique) ||
      (v.profiled_at && holds_brace(*v.profiled_at)))
    return false;
  auto json_or = [&](std::string& o, const auto& j) {
    if (j)
      append_compact_json(o, *j);
    else
      o += marker;
  };
  auto int_or = [&](std::string& o, const std::optional<std::int64_t>& i) {
    if (i)
      append_number(o, *i);
    else
      o += marker;
  };
  // Gives the same characters as format_float() without a temporary string. On a failed conversion
  // it appends nothing, matching the empty string that function returns.
  auto float_or = [&](std::string& o, const std::optional<double>& d) {
    if (!d) {
      o += marker;
      return;
    }
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (ec == std::errc()) o.append(buf, end);
  };
  auto list_or = [&](std::string& o, const auto& l) {
    if (!l) {
      o += marker;
      return;
    }
    o += '[';
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) o += ',';
      append_compact_json(o, (*l)[i]);
    }
    o += ']';
  };
  // `slot` is the index of the placeholder in STATISTICS_PLACEHOLDERS, so the case numbers depend
  // on the order of that array. Inserting or moving an entry there means renumbering here; the
  // last one, 12, is handled by the default.
  TEMPLATE->write(out, [&](std::string& o, std::size_t slot) {
    switch (slot) {
      case 0:
        return json_or(o, v.profiled_min);
      case 1:
        return json_or(o, v.profiled_max);
      case 2:
        return int_or(o, v.profiled_distinct);
      case 3:
        return int_or(o, v.profiled_non_null);
      case 4:
        return int_or(o, v.profiled_null_count);
      case 5:
        return float_or(o, v.profiled_null_ratio);
      case 6:
        return float_or(o, v.profiled_mean);
      case 7:
        return float_or(o, v.profiled_stddev);
      case 8:
        return float_or(o, v.profiled_avg_length);
      case 9:
        return float_or(o, v.profiled_distinct_ratio);
      case 10:
        return list_or(o, v.profiled_value_samples);
      case 11:
        return list_or(o, v.profiled_values_unique);
      default:
        if (v.profiled_at)
          o += *v.profiled_at;
        else
          o += marker;
    }
  });
  return true;
}

// Tries the one-pass writer, then the general path. The marker stands for any statistic that is
// absent; a statistic of zero is present and is printed as 0.
template <class V>
void write_statistics(std::string& out, const V& v) {
  const std::string_view stored_marker = texts::stored(texts::TextId::statistics_missing);
  if (write_statistics_in_one_pass(out, v, stored_marker)) return;
  // A std::string copy, so that the conditional expressions below have the same type on both sides
  // and the lambdas can return it by value.
  const std::string marker(stored_marker);
  auto json_or = [&](const auto& j) { return j ? compact_json(*j) : marker; };
  auto int_or = [&](const std::optional<std::int64_t>& i) {
    return i ? std::to_string(*i) : marker;
  };
  auto float_or = [&](const std::optional<double>& d) { return d ? format_float(*d) : marker; };
  auto list_or = [&](const auto& l) {
    if (!l) return marker;
    // This `out` is local to the lambda and hides the function's output parameter; an empty list
    // gives "[]", not the marker.
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      out += compact_json((*l)[i]);
    }
    out += ']';
    return out;
  };

  const std::string min = json_or(v.profiled_min), max = json_or(v.profiled_max),
                    distinct = int_or(v.profiled_distinct), non_null = int_or(v.profiled_non_null),
                    nulls = int_or(v.profiled_null_count),
                    null_ratio = float_or(v.profiled_null_ratio), mean = float_or(v.profiled_mean),
                    stddev = float_or(v.profiled_stddev),
                    avg_length = float_or(v.profiled_avg_length),
                    distinct_ratio = float_or(v.profiled_distinct_ratio),
                    samples = list_or(v.profiled_value_samples),
                    unique = list_or(v.profiled_values_unique);
  // Here values are paired with placeholders by name, not by slot number. A new statistic needs an
  // entry here, one in STATISTICS_PLACEHOLDERS and a case in the one-pass writer.
  const Fill values[] = {
      {"{profiled_min}", min},
      {"{profiled_max}", max},
      {"{profiled_distinct}", distinct},
      {"{profiled_non_null}", non_null},
      {"{profiled_null_count}", nulls},
      {"{profiled_null_ratio}", null_ratio},
      {"{profiled_mean}", mean},
      {"{profiled_stddev}", stddev},
      {"{profiled_avg_length}", avg_length},
      {"{profiled_distinct_ratio}", distinct_ratio},
      {"{profiled_value_samples}", samples},
      {"{profiled_values_unique}", unique},
      {"{profiled_at}", v.profiled_at ? std::string_view(*v.profiled_at) : marker}};
  append_filled(out, texts::stored(texts::TextId::statistics_template), values);
}
}  // namespace

void append_statistics(std::string& out, const VariableData& v) { write_statistics(out, v); }
void append_statistics(std::string& out, const VariableRef& v) { write_statistics(out, v); }

}  // namespace schema::records
}  // namespace ondrix::prompts
