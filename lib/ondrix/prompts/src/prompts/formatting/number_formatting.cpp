#include <algorithm>
#include <charconv>

#include "sections_internal.h"
#include "text/texts.h"

namespace ondrix::prompts {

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
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_qualified_variable(const VariableData& v) {
  std::string out = qualified_table_label(v.database_label, v.schema_label, v.table_label);
  out += '.';
  out += v.variable_label;
  return out;
}

std::string format_statistics(const VariableData& v) {
  std::string out;
  append_statistics(out, v);
  return out;
}

void append_statistics(std::string& out, const VariableData& v) {
  const std::string marker = texts::get(texts::TextId::statistics_missing);
  auto json_or = [&](const std::optional<Json>& j) { return j ? compact_json(*j) : marker; };
  auto int_or = [&](const std::optional<std::int64_t>& i) {
    return i ? std::to_string(*i) : marker;
  };
  auto float_or = [&](const std::optional<double>& d) { return d ? format_float(*d) : marker; };
  auto list_or = [&](const std::optional<std::vector<Json>>& l) {
    if (!l) return marker;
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

}  // namespace schema::records
}  // namespace ondrix::prompts
