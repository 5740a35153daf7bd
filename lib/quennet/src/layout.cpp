#include <emmintrin.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/thread_slot.h"
#include "codec/json_string.h"
#include "color_internal.h"
#include "layout_internal.h"
#include "time_internal.h"
#include "utf8/utf8.h"

namespace quennet::layout {
using detail::local_tm;
using detail::split_seconds;
namespace {

using nlohmann::json;

// Console lines start with room for this many bytes; messages get this much slack.
constexpr std::size_t JSON_LINE_RESERVE = 128;
constexpr std::size_t MESSAGE_SLACK = 64;

template <typename Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// A word of slack past every bound a line is written into.
constexpr std::size_t WORD_SLACK = 8;

// A layout's line as a new text, from the form that appends to a kept buffer.
template <typename Append, typename... Args>
std::string new_text(Append append, const Args&... args) {
  std::string out;
  append(out, args...);
  return out;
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

// The keys a console message used, held in place for the usual few.
class UsedKeys {
 public:
  void push_back(std::string_view key) {
    if (more_.empty() && count_ < inline_.size()) {
      inline_[count_++] = key;
      return;
    }
    if (more_.empty()) more_.assign(inline_.begin(), inline_.begin() + count_);
    more_.push_back(key);
  }
  std::span<const std::string_view> keys() const {
    return more_.empty() ? std::span<const std::string_view>(inline_.data(), count_)
                         : std::span<const std::string_view>(more_);
  }

 private:
  std::array<std::string_view, 8> inline_;
  std::size_t count_ = 0;
  std::vector<std::string_view> more_;
};

// The message with its placeholders filled from `lookup`, appended to `out`; the keys it used go
// to `used` (views into the map's keys).
template <typename Keys>
// `second`, when given, is searched for the names that `lookup` lacks.
void render_into(std::string& out, std::string_view message, const ExtraMap& lookup,
                 ValueStyle style, Level level, Keys& used, const ExtraMap* second = nullptr) {
  out.reserve(out.size() + message.size() + MESSAGE_SLACK);
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('{', i);
    if (open == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    if (!opens_placeholder(message, open + 1)) {
      out.append(message.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    out.append(message.substr(i, open - i));
    i = open;
    const std::size_t close = message.find('}', i + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    const std::string_view name = message.substr(i + 1, close - i - 1);
    auto found = lookup.empty() ? lookup.end() : lookup.find(name);
    if (found == lookup.end() && second != nullptr) {
      found = second->find(name);
      if (found == second->end()) found = lookup.end();
    }
    if (found == lookup.end()) {
      out.append(message.substr(i, close - i + 1));
    } else {
      if (style == ValueStyle::Console) {
        out.append(COLOR_CYAN);
        append_value(out, found->second);
        out.append(COLOR_RESET);
        out.append(level_color(level));
      } else {
        append_value(out, found->second);
      }
      used.push_back(found->first);
    }
    i = close + 1;
  }
}

RenderedMessage render_message(std::string_view message, const ExtraMap& lookup, ValueStyle style,
                               Level level) {
  RenderedMessage out;
  render_into(out.text, message, lookup, style, level, out.referenced_keys);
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

// The direct JSON writer: a line's size is bounded first, then everything is written through
// one pointer into the buffer, which grows at most once.
constexpr std::size_t NUMBER_BOUND = 32;      // an integer, or a double's shortest text, with sign
constexpr std::size_t FIXED_KEYS_BOUND = 64;  // the fixed keys and punctuation of a line

constexpr std::size_t quoted_bound(std::string_view s) {
  return veltrane::codec::json_string_bound(s);
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

[[gnu::always_inline]] inline char* put_quoted(char* p, std::string_view s) {
  *p++ = '"';
  p = veltrane::codec::write_json_escaped(p, s);
  *p++ = '"';
  return p;
}

template <typename Int>
char* put_int(char* p, Int value) {
  return std::to_chars(p, p + NUMBER_BOUND, value).ptr;
}

// The shortest digits that read back to the same double, laid out as the JSON library lays them
// out ("1.0", "12.34", "0.001") but with a bare exponent ("1e100", "1.5e-7", not "1e+100" or
// "1.5e-07"): the shortest text that reads back. Not finite gives null.
// The usual values (a duration, a ratio, a size in MiB) have a few decimals: the shortest text of
// such a value is the first count of decimals k whose rounded integer m divided by 10^k reads
// back to the value. Below 2^31 the division of exact operands rounds as reading the text does,
// the product's rounding moves m by less than half a unit, and the value's rounding interval is
// narrower than 10^-6, so no other text with k decimals reads back: the digits are the ones the
// general form below finds. Writes nothing and returns nullptr when the value needs that form.
constexpr int FAST_DECIMALS = 6;
constexpr double POW10[FAST_DECIMALS + 1] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
char* put_few_decimals(char* p, double d) {
  if (!(d >= 1e-3 && d < 2147483648.0)) return nullptr;
  for (int k = 0; k <= FAST_DECIMALS; ++k) {
    // Truncating rounds down here: the value is positive. A whole number needs no division.
    const auto m = static_cast<std::int64_t>(k == 0 ? d : d * POW10[k] + 0.5);
    if (k == 0 ? static_cast<double>(m) != d : static_cast<double>(m) / POW10[k] != d) continue;
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, m).ptr;
    const auto n = static_cast<int>(end - digits);
    if (k == 0) return put(put(p, {digits, end}), ".0");
    if (n > k) {
      p = put(p, {digits, static_cast<std::size_t>(n - k)});
      *p++ = '.';
      return put(p, {end - k, static_cast<std::size_t>(k)});
    }
    p = put(p, "0.");
    p = std::fill_n(p, k - n, '0');
    return put(p, {digits, end});
  }
  return nullptr;
}

char* put_double(char* p, double d) {
  if (!std::isfinite(d)) return put(p, "null");
  if (std::signbit(d)) *p++ = '-';
  d = std::fabs(d);
  if (d == 0) return put(p, "0.0");
  if (char* end = put_few_decimals(p, d)) return end;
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
    p = put(p, ds);
    p = std::fill_n(p, n - k, '0');
    return put(p, ".0");
  }
  if (0 < n && n <= MAX_EXP) {
    p = put(p, ds.substr(0, static_cast<std::size_t>(n)));
    *p++ = '.';
    return put(p, ds.substr(static_cast<std::size_t>(n)));
  }
  if (MIN_EXP < n && n <= 0) {
    p = put(p, "0.");
    p = std::fill_n(p, -n, '0');
    return put(p, ds);
  }
  *p++ = ds[0];
  if (k > 1) {
    *p++ = '.';
    p = put(p, ds.substr(1));
  }
  *p++ = 'e';
  return put_int(p, n - 1);
}

std::size_t json_bound(const json& value);

// Over a JSON object or a record's extras; both iterate key and value pairs.
template <typename Fields>
std::size_t extra_bound(const Fields& fields) {
  std::size_t n = 0;
  for (const auto& [key, item] : fields) n += quoted_bound(key) + 2 + json_bound(item);
  return n;
}

std::size_t json_bound(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
      return 5;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return NUMBER_BOUND;
    case json::value_t::string:
      return quoted_bound(value.get_ref<const std::string&>());
    case json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += json_bound(item) + 1;
      return n;
    }
    case json::value_t::object:
      return 2 + extra_bound(value.get_ref<const json::object_t&>());
    default:
      return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
  }
}

char* put_json(char* p, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return put(p, "null");
    case json::value_t::boolean:
      return put(p, value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return put_int(p, value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return put_int(p, value.get<std::uint64_t>());
    case json::value_t::number_float:
      return put_double(p, value.get<double>());
    case json::value_t::string:
      return put_quoted(p, value.get_ref<const std::string&>());
    case json::value_t::array: {
      *p++ = '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) *p++ = ',';
        first = false;
        p = put_json(p, item);
      }
      *p++ = ']';
      return p;
    }
    case json::value_t::object: {
      *p++ = '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        if (!first) *p++ = ',';
        first = false;
        p = put_quoted(p, key);
        *p++ = ':';
        p = put_json(p, item);
      }
      *p++ = '}';
      return p;
    }
    default:
      return put(p, value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// Appends what `write` puts at a pointer with room for `most` bytes (and a word of slack for the
// escaper's whole-word stores); `write` returns the end.
template <typename Write>
void append_written(std::string& out, std::size_t most, Write write) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + most + WORD_SLACK, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write(buf + old) - buf);
  });
}

// ,"key":
char* put_key(char* p, std::string_view key) {
  *p++ = ',';
  p = put_quoted(p, key);
  *p++ = ':';
  return p;
}

// {"ts":..,"lvl":..,"sub":.. that every layout starts with.
std::size_t head_bound(const Record& rec, std::string_view ts) {
  return FIXED_KEYS_BOUND + quoted_bound(ts) + quoted_bound(rec.subsystem);
}
char* put_head(char* p, const Record& rec, std::string_view ts) {
  p = put(p, "{\"ts\":");
  p = put_quoted(p, ts);
  p = put(p, ",\"lvl\":\"");
  *p++ = level_letter(rec.level);
  p = put(p, "\",\"sub\":");
  return put_quoted(p, rec.subsystem);
}

std::size_t file_line_bound(const Record& rec) {
  return quoted_bound(rec.file) + NUMBER_BOUND;  // the file name is a part of rec.file
}
char* put_file_line(char* p, const Record& rec) {
  p = put(p, ",\"file\":");
  p = put_quoted(p, extract_filename(rec.file));
  p = put(p, ",\"line\":");
  return put_int(p, rec.line);
}

char* put_extra(char* p, const ExtraMap& extra) {
  for (const auto& [key, value] : extra) {
    p = put_key(p, key);
    p = put_json(p, value);
  }
  return p;
}

// The braces among 16 bytes at `s`, as a bit mask (lowest bit first).
unsigned brace_mask16(const char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('{')), _mm_cmpeq_epi8(v, _mm_set1_epi8('}')))));
}

// The position of the next "{" or "}" from `i` on, sixteen bytes at a time (the rest of a text of
// at least sixteen bytes as its last sixteen); npos when there is none.
std::size_t next_brace(std::string_view text, std::size_t i) {
  const char* s = text.data();
  const std::size_t n = text.size();
  for (; n - i >= 16; i += 16)
    if (const unsigned m = brace_mask16(s + i))
      return i + static_cast<std::size_t>(std::countr_zero(m));
  if (i >= n) return std::string_view::npos;
  if (n >= 16) {
    const unsigned m = brace_mask16(s + n - 16) >> (16 - (n - i));
    return m ? i + static_cast<std::size_t>(std::countr_zero(m)) : std::string_view::npos;
  }
  for (; i < n; ++i)
    if (s[i] == '{' || s[i] == '}') return i;
  return std::string_view::npos;
}

// ,"msg": and the message without its placeholder braces as a JSON string, stripped and escaped
// in one pass; the braces are ASCII, so the pieces between them split no character.
char* put_message(char* p, std::string_view message) {
  p = put(p, ",\"msg\":\"");
  bool inside = false;
  std::size_t run = 0;
  for (std::size_t i = next_brace(message, 0); i != std::string_view::npos;
       i = next_brace(message, i + 1)) {
    const char c = message[i];
    p = veltrane::codec::write_json_escaped(p, message.substr(run, i - run));
    run = i + 1;
    if (c == '}') {
      if (inside)
        inside = false;
      else
        *p++ = c;
    } else if (inside || !opens_placeholder(message, i + 1)) {
      *p++ = c;
    } else {
      inside = true;
    }
  }
  p = veltrane::codec::write_json_escaped(p, message.substr(run));
  *p++ = '"';
  return p;
}

}  // namespace

void append_double(std::string& out, double value) {
  append_written(out, NUMBER_BOUND, [value](char* p) { return put_double(p, value); });
}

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

namespace {
// The last second a thread wrote, as its "HH:MM:SS".
struct SecondText {
  std::int64_t sec = INT64_MIN;
  char hms[9] = {};
};
const veltrane::base::ThreadSlot<SecondText> g_second;
}  // namespace

TimeText::TimeText(std::chrono::system_clock::time_point when) noexcept {
  const auto [sec, frac] = split_seconds(when);
  // Converting to local time takes a lock in the C library; once per second per thread is enough
  // (a thread that cannot keep its second converts every time).
  SecondText* kept = g_second.get();
  SecondText own;
  SecondText& second = kept ? *kept : own;
  if (sec != second.sec) {
    const std::tm tm = local_tm(sec);
    std::strftime(second.hms, sizeof second.hms, "%H:%M:%S", &tm);
    second.sec = sec;
  }
  std::memcpy(text_, second.hms, 8);
  text_[8] = '.';
  // The six digits as three independent pairs.
  static constexpr char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(text_ + 9, PAIRS + 2 * (frac / 10000), 2);
  std::memcpy(text_ + 11, PAIRS + 2 * (frac / 100 % 100), 2);
  std::memcpy(text_ + 13, PAIRS + 2 * (frac % 100), 2);
}

TimeText TimeText::now() noexcept { return TimeText(std::chrono::system_clock::now()); }

std::string time_text(std::chrono::system_clock::time_point when) {
  return std::string(TimeText(when).view());
}

std::string time_text_now() { return std::string(TimeText::now().view()); }

std::string_view extract_filename(std::string_view file) noexcept {
  std::size_t i = file.size();
  // Sixteen bytes at a time from the end to the last separator.
  for (; i >= 16; i -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(file.data() + i - 16));
    const auto seps = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    if (seps != 0) return file.substr(i - 16 + static_cast<std::size_t>(std::bit_width(seps)));
  }
  for (; i > 0; --i)
    if (file[i - 1] == '/' || file[i - 1] == '\\') return file.substr(i);
  return file;
}

void append_json(std::string& out, const json& value) {
  append_written(out, json_bound(value), [&value](char* p) { return put_json(p, value); });
}

void append_value(std::string& out, const json& value) {
  if (value.is_string())
    out.append(value.get_ref<const std::string&>());
  else
    append_json(out, value);
}

std::string format_value(const json& value) { return new_text(append_value, value); }

RenderedMessage format_plain_message(std::string_view message, const ExtraMap& lookup) {
  return render_message(message, lookup, ValueStyle::Plain, Level::Info);
}

RenderedMessage format_plain_message(std::string_view message, const ExtraMap& first,
                                     const ExtraMap& second) {
  RenderedMessage out;
  render_into(out.text, message, first, ValueStyle::Plain, Level::Info, out.referenced_keys,
              &second);
  return out;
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
  std::size_t run = 0;  // start of the pending run copied unchanged
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c != '{' && c != '}') continue;
    out.append(message.substr(run, i - run));
    run = i + 1;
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
    }
  }
  out.append(message.substr(run));
}

void append_unreferenced_extra(std::string& out, const ExtraMap& extra,
                               std::span<const std::string_view> skip, Level level) {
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
    out.append(COLOR_CYAN);
    append_value(out, value);
    out.append(COLOR_RESET);
  }
}

std::string format_unreferenced_extra(const ExtraMap& extra,
                                      const std::vector<std::string_view>& skip, Level level) {
  return new_text(append_unreferenced_extra, extra, skip, level);
}

void append_console(std::string& out, const Record& rec, const ExtraMap& extra,
                    std::string_view ts) {
  out.reserve(out.size() + JSON_LINE_RESERVE + rec.message.size());
  append_prefix(out, rec, ts);
  append_position(out, rec);
  UsedKeys used;
  render_into(out, rec.message, extra, ValueStyle::Console, rec.level, used);
  append_unreferenced_extra(out, extra, used.keys(), rec.level);
  out.append(COLOR_RESET);
}

namespace {

// A record's line between its time and its extras: "lvl", "sub", "file", "line" and "msg". A call
// site logs the same tag, position and message (the values are in the extras), so each thread
// keeps the last few of these parts and writes a kept one again when the record's five inputs
// are the same, compared by content (a message's text may change at the same address).
class MiddleCache {
 public:
  static constexpr std::size_t SLOTS = 8;
  static constexpr std::size_t LONGEST_KEPT = 512;  // longer inputs are written every time

  // The part for `rec`; the view lasts until this thread's next call.
  std::string_view middle(const Record& rec) {
    Slot& slot = slots_[slot_of(rec)];
    if (slot.level == rec.level && slot.line == rec.line && slot.subsystem == rec.subsystem &&
        slot.file == rec.file && slot.message == rec.message && !slot.text.empty())
      return slot.text;
    slot.text.clear();
    append_written(slot.text, middle_bound(rec), [&rec](char* p) { return put_middle(p, rec); });
    slot.subsystem.assign(rec.subsystem);
    slot.file.assign(rec.file);
    slot.message.assign(rec.message);
    slot.level = rec.level;
    slot.line = rec.line;
    return slot.text;
  }
  static bool keeps(const Record& rec) {
    return rec.subsystem.size() + rec.file.size() + rec.message.size() <= LONGEST_KEPT;
  }

  static std::size_t middle_bound(const Record& rec) {
    return FIXED_KEYS_BOUND + quoted_bound(rec.subsystem) + file_line_bound(rec) +
           quoted_bound(rec.message);
  }
  static char* put_middle(char* p, const Record& rec) {
    p = put(p, ",\"lvl\":\"");
    *p++ = level_letter(rec.level);
    p = put(p, "\",\"sub\":");
    p = put_quoted(p, rec.subsystem);
    p = put_file_line(p, rec);
    return put_message(p, rec.message);
  }

 private:
  struct Slot {
    std::string subsystem, file, message, text;
    Level level = Level::Info;
    std::uint32_t line = 0;
  };
  // Where a call site's part is kept: by the addresses of its texts (the contents decide a hit).
  static std::size_t slot_of(const Record& rec) {
    const auto at = reinterpret_cast<std::uintptr_t>(rec.message.data()) ^
                    reinterpret_cast<std::uintptr_t>(rec.file.data());
    return ((at >> 3) ^ (at >> 9) ^ rec.line) % SLOTS;
  }
  std::array<Slot, SLOTS> slots_;
};
// A thread that has no cache and cannot make one writes the part anew.
const veltrane::base::ThreadSlot<MiddleCache> g_middles;

}  // namespace

void append_json_line(std::string& out, const Record& rec, const ExtraMap& extra,
                      std::string_view ts) {
  MiddleCache* cache = MiddleCache::keeps(rec) ? g_middles.get() : nullptr;
  const bool kept = cache != nullptr;
  const std::string_view middle = kept ? cache->middle(rec) : std::string_view();
  const std::size_t most = FIXED_KEYS_BOUND + quoted_bound(ts) + extra_bound(extra) +
                           (kept ? middle.size() : MiddleCache::middle_bound(rec));
  append_written(out, most, [&](char* p) {
    p = put(p, "{\"ts\":");
    p = put_quoted(p, ts);
    p = kept ? put(p, middle) : MiddleCache::put_middle(p, rec);
    p = put_extra(p, extra);
    *p++ = '}';
    return p;
  });
}

std::string format_console(const Record& rec, const ExtraMap& extra, std::string_view ts) {
  return new_text(append_console, rec, extra, ts);
}

std::string format_json(const Record& rec, const ExtraMap& extra, std::string_view ts) {
  return new_text(append_json_line, rec, extra, ts);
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

void append_console_timing(std::string& out, const Record& rec, const TimingFields& timing,
                           const ExtraMap& rest, std::string_view ts) {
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
  append_unreferenced_extra(out, rest, {}, rec.level);
  out.append(COLOR_RESET);
}

void append_json_timing(std::string& out, const Record& rec, const TimingFields& timing,
                        const ExtraMap& rest, std::string_view ts) {
  const std::pair<std::string_view, std::string_view> fields[] = {{"name", timing.name},
                                                                  {"milestone", timing.milestone},
                                                                  {"delta", timing.delta},
                                                                  {"total", timing.total}};
  std::size_t most = head_bound(rec, ts) + file_line_bound(rec) + extra_bound(rest);
  for (const auto& [key, value] : fields) most += quoted_bound(key) + 2 + quoted_bound(value);
  append_written(out, most, [&](char* p) {
    p = put_head(p, rec, ts);
    p = put_file_line(p, rec);
    for (const auto& [key, value] : fields) p = put_quoted(put_key(p, key), value);
    p = put_extra(p, rest);
    *p++ = '}';
    return p;
  });
}

std::string format_console_timing(const Record& rec, const TimingFields& timing,
                                  const ExtraMap& rest, std::string_view ts) {
  return new_text(append_console_timing, rec, timing, rest, ts);
}

std::string format_json_timing(const Record& rec, const TimingFields& timing, const ExtraMap& rest,
                               std::string_view ts) {
  return new_text(append_json_timing, rec, timing, rest, ts);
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

void append_console_http(std::string& out, const Record& rec, const HttpFields& http,
                         std::string_view ts) {
  const std::string_view lc = level_color(rec.level);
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
}

void append_json_http(std::string& out, const Record& rec, const HttpFields& http,
                      std::string_view ts) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"addr", http.addr}, {"method", http.method}, {"path", http.path}};
  std::size_t most = head_bound(rec, ts) + 2 * (quoted_bound("latency_ms") + NUMBER_BOUND);
  for (const auto& [key, value] : fields) most += quoted_bound(key) + 2 + quoted_bound(value);
  append_written(out, most, [&](char* p) {
    p = put_head(p, rec, ts);
    for (const auto& [key, value] : fields) p = put_quoted(put_key(p, key), value);
    p = put_int(put_key(p, "status"), http.status);
    if (http.latency_ms) p = put_double(put_key(p, "latency_ms"), *http.latency_ms);
    *p++ = '}';
    return p;
  });
}

std::string format_console_http(const Record& rec, const HttpFields& http, std::string_view ts) {
  return new_text(append_console_http, rec, http, ts);
}

std::string format_json_http(const Record& rec, const HttpFields& http, std::string_view ts) {
  return new_text(append_json_http, rec, http, ts);
}

}  // namespace quennet::layout
