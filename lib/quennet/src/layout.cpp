#include "quennet/layout.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "codec/hex.h"
#include "quennet/color.h"
#include "time_internal.h"
#include "utf8/utf8.h"

namespace quennet::layout {
using detail::local_tm;
using detail::split_seconds;
namespace {

using nlohmann::json;

// JSON objects start with room for this many bytes; messages get this much slack.
constexpr std::size_t JSON_LINE_RESERVE = 128;
constexpr std::size_t MESSAGE_SLACK = 64;
constexpr std::size_t EXTRA_FIELD_RESERVE = 32;

template <typename Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The shortest digits that read back to the same double, laid out as the JSON library lays them
// out ("1.0", "12.34", "0.001") but with a bare exponent ("1e100", "1.5e-7", not "1e+100" or
// "1.5e-07"): the shortest text that reads back. Not finite gives null.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out.append("0.0");
    return;
  }
  // Scientific form without a precision is the shortest round trip: "d.ddde-XX".
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* e = std::find(sci, r.ptr, 'e');
  char digits[24];
  int k = 0;
  for (const char* q = sci; q < e; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp10 = 0;
  const char* exp_text = e + 1;
  if (*exp_text == '+') ++exp_text;
  std::from_chars(exp_text, r.ptr, exp10);
  constexpr int MIN_EXP = -4;  // fixed notation for decimal-point positions in (-4, 15]
  constexpr int MAX_EXP = 15;
  const int n = exp10 + 1;  // where the decimal point falls, counted in digits
  const std::string_view ds(digits, static_cast<std::size_t>(k));
  if (k <= n && n <= MAX_EXP) {
    out.append(ds);
    out.append(static_cast<std::size_t>(n - k), '0');
    out.append(".0");
  } else if (0 < n && n <= MAX_EXP) {
    out.append(ds.substr(0, static_cast<std::size_t>(n)));
    out.push_back('.');
    out.append(ds.substr(static_cast<std::size_t>(n)));
  } else if (MIN_EXP < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(ds);
  } else {
    out.push_back(ds[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(ds.substr(1));
    }
    out.push_back('e');
    append_int(out, n - 1);
  }
}

// A placeholder opens with "{" followed by an alphabetic character or "_".
bool opens_placeholder(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
  const veltrane::utf8::Decoded d = veltrane::utf8::decode(text, pos);
  return d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.code_point), UCHAR_ALPHABETIC);
}

void append_cyan(std::string& out, std::string_view value) {
  out.append(COLOR_CYAN);
  out.append(value);
  out.append(COLOR_RESET);
}

enum class ValueStyle { Plain, Console };

RenderedMessage render_message(std::string_view message, const ExtraMap& lookup, ValueStyle style,
                               Level level) {
  RenderedMessage out;
  out.text.reserve(message.size() + MESSAGE_SLACK);
  std::size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if (c != '{' || !opens_placeholder(message, i + 1)) {
      out.text.push_back(c);
      ++i;
      continue;
    }
    const std::size_t close = message.find('}', i + 1);
    if (close == std::string_view::npos) {
      out.text.append(message.substr(i));
      break;
    }
    const std::string_view name = message.substr(i + 1, close - i - 1);
    const auto found = lookup.empty() ? lookup.end() : lookup.find(name);
    if (found == lookup.end()) {
      out.text.append(message.substr(i, close - i + 1));
    } else {
      if (style == ValueStyle::Console) {
        append_cyan(out.text, format_value(found->second));
        out.text.append(level_color(level));
      } else {
        out.text.append(format_value(found->second));
      }
      out.referenced_keys.push_back(found->first);
    }
    i = close + 1;
  }
  return out;
}

void append_prefix(std::string& out, const Record& rec, std::string_view ts) {
  const std::string_view lc = level_color(rec.level);
  out.append(color::derive_subsystem_ansi(rec.subsystem));
  out.append(rec.subsystem);
  out.append(COLOR_RESET);
  out.push_back(':');
  out.append(lc);
  out.push_back(level_letter(rec.level));
  out.append(COLOR_RESET);
  out.push_back(' ');
  out.append(COLOR_GRAY);
  out.append(ts);
  out.append(COLOR_RESET);
  out.push_back(' ');
  out.append(COLOR_GRAY);
}

void append_position(std::string& out, const Record& rec) {
  out.append(extract_filename(rec.file));
  out.push_back(':');
  append_int(out, rec.line);
  out.append(COLOR_RESET);
  out.append(" | ");
  out.append(level_color(rec.level));
}

void append_key(std::string& out, std::string_view key) {
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void open_json(std::string& out, const Record& rec, std::string_view ts, std::size_t more = 0) {
  // Room for the whole line (and the newline the writer adds), so it is allocated only once.
  out.reserve(JSON_LINE_RESERVE + more);
  out.append("{\"ts\":");
  append_json_string(out, ts);
  out.append(",\"lvl\":\"");
  out.push_back(level_letter(rec.level));
  out.append("\",\"sub\":");
  append_json_string(out, rec.subsystem);
}

void append_file_line(std::string& out, const Record& rec) {
  out.append(",\"file\":");
  append_json_string(out, extract_filename(rec.file));
  out.append(",\"line\":");
  append_int(out, rec.line);
}

void append_extra(std::string& out, const ExtraMap& extra) {
  for (const auto& [key, value] : extra) {
    append_key(out, key);
    append_json(out, value);
  }
}

}  // namespace

std::string_view level_color(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return COLOR_ERROR;
    case Level::Warn:
      return COLOR_WARN;
    case Level::Info:
      return COLOR_INFO;
    case Level::Debug:
      return COLOR_DEBUG;
    case Level::Trace:
      return COLOR_TRACE;
  }
  return COLOR_INFO;
}

std::string time_text(std::chrono::system_clock::time_point when) {
  const auto [sec, micros] = split_seconds(when);
  std::int64_t frac = micros;
  // Converting to local time takes a lock in the C library; once per second per thread is enough.
  thread_local std::int64_t cached_sec = INT64_MIN;
  thread_local char hms[9];
  if (sec != cached_sec) {
    const std::tm tm = local_tm(sec);
    std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
    cached_sec = sec;
  }
  char out[15];
  std::memcpy(out, hms, 8);
  out[8] = '.';
  for (int i = 14; i >= 9; --i) {
    out[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return std::string(out, 15);
}

std::string time_text_now() { return time_text(std::chrono::system_clock::now()); }

std::string_view extract_filename(std::string_view file) noexcept {
  const std::size_t cut = file.find_last_of("/\\");
  return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const veltrane::utf8::Decoded d = veltrane::utf8::decode(text, i);
      if (d.valid) {
        i += d.length;
        continue;
      }
      out.append(text.substr(run, i - run));
      out.append(veltrane::utf8::REPLACEMENT);
      i += d.length;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        veltrane::codec::append_hex(out, b);
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out.append("null");
      return;
    case json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      append_int(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_int(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float: {
      append_double(out, value.get<double>());
      return;
    }
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append(value.dump(-1, ' ', false, json::error_handler_t::replace));
      return;
  }
}

std::string format_value(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  append_json(out, value);
  return out;
}

RenderedMessage format_plain_message(std::string_view message, const ExtraMap& lookup) {
  return render_message(message, lookup, ValueStyle::Plain, Level::Info);
}

RenderedMessage format_console_message(std::string_view message, const ExtraMap& lookup,
                                       Level level) {
  return render_message(message, lookup, ValueStyle::Console, level);
}

std::string strip_param_markers(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  append_stripped(out, message);
  return out;
}

void append_stripped(std::string& out, std::string_view message) {
  bool inside = false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '}') {
      if (inside)
        inside = false;
      else
        out.push_back(c);
    } else if (c == '{') {
      if (inside)
        out.push_back(c);
      else if (opens_placeholder(message, i + 1))
        inside = true;
      else
        out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
}

std::string format_unreferenced_extra(const ExtraMap& extra,
                                      const std::vector<std::string_view>& skip, Level level) {
  std::string out;
  const std::string_view lc = level_color(level);
  for (const auto& [key, value] : extra) {
    bool skipped = false;
    for (std::string_view s : skip)
      if (s == key) skipped = true;
    if (skipped) continue;
    out.push_back(' ');
    out.append(lc);
    out.append(key);
    out.push_back('=');
    append_cyan(out, format_value(value));
  }
  return out;
}

std::string format_console(const Record& rec, const ExtraMap& extra, std::string_view ts) {
  std::string out;
  out.reserve(JSON_LINE_RESERVE + rec.message.size());
  append_prefix(out, rec, ts);
  append_position(out, rec);
  const RenderedMessage msg = format_console_message(rec.message, extra, rec.level);
  out.append(msg.text);
  out.append(format_unreferenced_extra(extra, msg.referenced_keys, rec.level));
  out.append(COLOR_RESET);
  return out;
}

std::string format_json(const Record& rec, const ExtraMap& extra, std::string_view ts) {
  std::string out;
  open_json(out, rec, ts,
            rec.file.size() + rec.message.size() + EXTRA_FIELD_RESERVE * extra.size());
  append_file_line(out, rec);
  out.append(",\"msg\":");
  thread_local std::string stripped;
  stripped.clear();
  append_stripped(stripped, rec.message);
  append_json_string(out, stripped);
  append_extra(out, extra);
  out.push_back('}');
  return out;
}

TimingFields take_timing_fields(ExtraMap& extra) {
  TimingFields fields;
  auto take = [&extra](const char* key, std::string& into) {
    auto it = extra.find(key);
    if (it == extra.end()) return;
    if (it->second.is_string()) into = it->second.get<std::string>();
    extra.erase(it);
  };
  take("name", fields.name);
  take("milestone", fields.milestone);
  take("delta", fields.delta);
  take("total", fields.total);
  return fields;
}

std::string format_console_timing(const Record& rec, const TimingFields& timing,
                                  const ExtraMap& rest, std::string_view ts) {
  std::string out;
  append_prefix(out, rec, ts);
  append_position(out, rec);
  out.push_back('[');
  out.append(timing.name);
  out.append("] ");
  append_cyan(out, timing.milestone);
  out.append(" + ");
  append_cyan(out, timing.delta);
  out.append(" (");
  append_cyan(out, timing.total);
  out.append(") ms");
  out.append(format_unreferenced_extra(rest, {}, rec.level));
  out.append(COLOR_RESET);
  return out;
}

std::string format_json_timing(const Record& rec, const TimingFields& timing, const ExtraMap& rest,
                               std::string_view ts) {
  std::string out;
  open_json(out, rec, ts);
  append_file_line(out, rec);
  append_key(out, "name");
  append_json_string(out, timing.name);
  append_key(out, "milestone");
  append_json_string(out, timing.milestone);
  append_key(out, "delta");
  append_json_string(out, timing.delta);
  append_key(out, "total");
  append_json_string(out, timing.total);
  append_extra(out, rest);
  out.push_back('}');
  return out;
}

HttpFields http_fields(const ExtraMap& extra) {
  HttpFields fields;
  auto text = [&extra](const char* key) -> const std::string* {
    auto it = extra.find(key);
    return it != extra.end() && it->second.is_string() ? &it->second.get_ref<const std::string&>()
                                                       : nullptr;
  };
  if (auto* v = text("client_ip")) fields.addr = *v;
  if (auto* v = text("method")) fields.method = *v;
  if (auto* v = text("path")) fields.path = *v;
  if (auto it = extra.find("status"); it != extra.end()) {
    if (it->second.is_number_unsigned())
      fields.status = static_cast<std::uint16_t>(it->second.get<std::uint64_t>() & 0xFFFF);
    else if (it->second.is_number_integer() && it->second.get<std::int64_t>() >= 0)
      fields.status = static_cast<std::uint16_t>(it->second.get<std::int64_t>() & 0xFFFF);
  }
  if (auto it = extra.find("latency_ms"); it != extra.end() && it->second.is_number())
    fields.latency_ms = it->second.get<double>();
  return fields;
}

std::string format_console_http(const Record& rec, const HttpFields& http, std::string_view ts) {
  const std::string_view lc = level_color(rec.level);
  std::string out;
  append_prefix(out, rec, ts);
  out.append(http.addr);
  out.append(COLOR_RESET);
  out.append(" | ");
  out.append(lc);
  append_int(out, http.status);
  out.push_back(' ');
  out.append(http.method);
  if (http.latency_ms) {
    // to_chars rounds the exact binary value, ties to even, as the latency text needs.
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, *http.latency_ms, std::chars_format::fixed, 1);
    out.push_back(' ');
    out.append(COLOR_CYAN);
    if (r.ec == std::errc())
      out.append(buf, r.ptr);
    else
      out.append(std::to_string(*http.latency_ms));
    out.append("ms");
    out.append(COLOR_RESET);
  }
  out.append(lc);
  out.push_back(' ');
  out.append(http.path);
  out.append(COLOR_RESET);
  return out;
}

std::string format_json_http(const Record& rec, const HttpFields& http, std::string_view ts) {
  std::string out;
  open_json(out, rec, ts);
  append_key(out, "addr");
  append_json_string(out, http.addr);
  append_key(out, "method");
  append_json_string(out, http.method);
  append_key(out, "path");
  append_json_string(out, http.path);
  append_key(out, "status");
  append_int(out, http.status);
  if (http.latency_ms) {
    append_key(out, "latency_ms");
    append_json(out, json(*http.latency_ms));
  }
  out.push_back('}');
  return out;
}

}  // namespace quennet::layout
