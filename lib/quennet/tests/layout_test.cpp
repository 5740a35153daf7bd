#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <vector>

#include "codec/json_string.h"
#include "color_internal.h"
#include "layout_internal.h"
#include "utf8/utf8.h"

namespace quennet::layout {
namespace {

using nlohmann::json;
// The line writes its strings with the shared JSON string writer; these tests hold both to the
// layout's form.
using veltrane::codec::append_json_string;

constexpr std::string_view TS = "14:03:07.123456";

ExtraMap extra(const char* text) { return json::parse(text).get<ExtraMap>(); }

std::string str(std::string_view v) { return std::string(v); }

Record rec(std::string_view message, Level level = Level::Info, std::string_view file = "a/b.rs",
           std::uint32_t line = 7) {
  return Record{"SRV", level, file, line, message};
}

std::string prefix(Level level, std::string_view pos) {
  return color::derive_subsystem_ansi("SRV") + "SRV" + str(COLOR_RESET) + ":" +
         str(level_color(level)) + level_letter(level) + str(COLOR_RESET) + " " + str(COLOR_GRAY) +
         str(TS) + str(COLOR_RESET) + " " + str(COLOR_GRAY) + str(pos) + str(COLOR_RESET) + " | " +
         str(level_color(level));
}

TEST(Layout, PlaceholderRendersValueInCyanAndLeavesTrailingList) {
  const ExtraMap e = extra(R"({"n":12,"a":"b","o":{"x":[1,2.5]}})");
  const std::string lc = str(COLOR_INFO);
  EXPECT_EQ(format_console(rec("{n} rows"), e, TS),
            prefix(Level::Info, "b.rs:7") + str(COLOR_CYAN) + "12" + str(COLOR_RESET) + lc +
                " rows" + " " + lc + "a=" + str(COLOR_CYAN) + "b" + str(COLOR_RESET) + " " + lc +
                "o=" + str(COLOR_CYAN) + R"({"x":[1,2.5]})" + str(COLOR_RESET) + str(COLOR_RESET));
  EXPECT_EQ(format_json(rec("{n} rows"), e, TS),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","file":"b.rs","line":7,)"
            R"("msg":"n rows","a":"b","n":12,"o":{"x":[1,2.5]}})");
}

TEST(Layout, MessageMarkersAndPlaceholders) {
  struct Case {
    const char* message;
    const char* extra;
    const char* console;  // the message part, values plain
    const char* json_msg;
  };
  const Case cases[] = {
      {"{n} rows", "{}", "{n} rows", "n rows"},
      {"{} and { x}", R"({"x":1})", "{} and { x}", "{} and { x}"},
      {"open {name", R"({"name":1})", "open {name", "open name"},
      {"{{n}", R"({"n":5})", "{5", "{n"},
      {"{_x}/{é}", R"({"_x":1,"é":2})", "1/2", "_x/é"},
      {"{1}", R"({"1":1})", "{1}", "{1}"},
      {"{a b}", R"({"a b":"v"})", "v", "a b"},
      {"}x{", "{}", "}x{", "}x{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_plain_message(c.message, extra(c.extra)).text, c.console);
    EXPECT_EQ(strip_param_markers(c.message), c.json_msg);
  }
  const ExtraMap lookup = extra(R"({"a":1,"b":2})");
  const auto rendered = format_plain_message("{a}{b}{zz}", lookup);  // keys are views into lookup
  ASSERT_EQ(rendered.referenced_keys.size(), 2u);
  EXPECT_EQ(rendered.referenced_keys[0], "a");
}

TEST(Layout, FormatValue) {
  EXPECT_EQ(format_value(json(nullptr)), "null");
  EXPECT_EQ(format_value(json(true)), "true");
  EXPECT_EQ(format_value(json(-3)), "-3");
  EXPECT_EQ(format_value(json(1.5)), "1.5");
  EXPECT_EQ(format_value(json(0.1)), "0.1");
  EXPECT_EQ(format_value(json("a \"b\"")), "a \"b\"");
  EXPECT_EQ(format_value(json::parse(R"([1,"a",{"k":null}])")), R"([1,"a",{"k":null}])");
}

// Floats are the shortest text that reads back to the same bits, with a bare exponent, on the
// console and in the file alike.
TEST(Layout, FloatsAreTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1e100, "1e100"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {1e15, "1e15"},
      {1e14, "100000000000000.0"},
      {9007199254740993.0, "9.007199254740992e15"},  // a large integer as a double
      {123456789012345680000.0, "1.2345678901234568e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},                                    // smallest subnormal
      {2.2250738585072009e-308, "2.225073858507201e-308"},   // largest subnormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // smallest normal
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.0, "2.0"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = format_value(json(c.value));
    EXPECT_EQ(text, c.text);
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.value));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(json::parse(text).get<double>()),
              std::bit_cast<std::uint64_t>(c.value));
    ExtraMap e;
    e.emplace("v", c.value);
    EXPECT_NE(format_json(rec("m"), e, TS).find(std::string(R"("v":)") + c.text + "}"),
              std::string::npos);
    EXPECT_NE(format_console(rec("m"), e, TS).find(std::string("v=") + str(COLOR_CYAN) + c.text),
              std::string::npos);
  }
}

// Values with a few decimals, the usual ones, are written by a short path of their own: their
// texts are the shortest fixed-point texts that read back, as the general form writes them, up to
// and past the edges of that path (a thousandth, 2^31, six decimals).
TEST(Layout, FloatsWithFewDecimalsKeepTheirShortestText) {
  std::vector<double> values = {0.001,
                                0.0011,
                                0.000999,
                                2147483647.5,
                                2147483648.0,
                                2147483648.5,
                                2147483647.999999,
                                123456.789012,
                                0.1234567,
                                1234.5678901,
                                12.5,
                                0.3,
                                99.99,
                                1e9 + 0.5,
                                7.0};
  std::mt19937_64 rng(39);
  for (int i = 0; i < 20000; ++i) {
    const double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double v = static_cast<double>(rng() % (std::uint64_t{1} << (1 + rng() % 45))) /
                     scale[rng() % std::size(scale)];
    values.push_back(i % 3 == 0 ? std::nextafter(v, 1e300) : v);
  }
  for (const double v : values) {
    if (!(v >= 1e-4 && v < 1e15)) continue;  // the general form writes others with an exponent
    char fixed[64];
    const auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    std::string expected(fixed, r.ptr);
    if (expected.find('.') == std::string::npos) expected += ".0";
    std::string out;
    append_double(out, v);
    ASSERT_EQ(out, expected) << std::hexfloat << v;
    out.clear();
    append_double(out, -v);
    ASSERT_EQ(out, "-" + expected);
  }
}

// Every text is escaped the same way whatever its length and wherever a character that needs
// care falls in it (the writer takes plain stretches many bytes at a time).
TEST(Layout, JsonEscapingAtEveryLengthAndPosition) {
  const auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : veltrane::utf8::to_lossy(text)) {
      const auto b = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  };
  const std::string specials[] = {"\"",       "\\",           "\n",   "\x01",     "\x1f", "\x7f",
                                  "\xc3\xa9", "\xe6\x97\xa5", "\xff", "\xe2\x82", " ",    "~"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        SCOPED_TRACE(testing::PrintToString(text));
        std::string out;
        append_json_string(out, text);
        ASSERT_EQ(out, reference(text));
        // The same text as a message: no braces, so only escaped.
        ASSERT_NE(format_json(rec(text), {}, TS).find(",\"msg\":" + out + "}"), std::string::npos);
      }
    }
  }
}

TEST(Layout, JsonEscaping) {
  std::string out;
  append_json_string(out, "q\" b\\ n\n r\r t\t \b \f \x01 \x1f \x7f é 日本");
  EXPECT_EQ(out, "\"q\\\" b\\\\ n\\n r\\r t\\t \\b \\f \\u0001 \\u001f \x7f é 日本\"");
  out.clear();
  append_json_string(out, "bad \xff\xfe end \xe2\x82");
  EXPECT_EQ(out, "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\"");
  // Messages with quotes and newlines are escaped in JSON but shown unchanged on the console.
  const std::string console = format_console(rec("say \"hi\"\nbye\\"), {}, TS);
  EXPECT_NE(console.find("say \"hi\"\nbye\\"), std::string::npos);
  EXPECT_NE(format_json(rec("say \"hi\"\nbye\\"), {}, TS).find(R"("msg":"say \"hi\"\nbye\\")"),
            std::string::npos);
}

// The JSON writer sizes a line before writing it: texts that grow the most when escaped (control
// characters, quotes, invalid bytes), long texts and nested values all give whole, readable lines.
TEST(Layout, JsonLinesOfEveryKindOfTextAreWholeAndReadable) {
  const std::string texts[] = {
      std::string(300, '\x01'),
      std::string(200, '"') + std::string(200, '\\'),
      std::string(250, '\xff'),
      "\xe2\x82" + std::string(3, '\n') + "\xf0\x9f\x98\x80{x}{" + std::string(20000, 'a'),
      "\xc3\xa9\xe6\x97\xa5\x07",
      "",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t.substr(0, 40)));
    json nested = json::array({t, json::object({{t, t}}), 1.5e-300, -7, nullptr, true});
    ExtraMap e;
    e.emplace(t, t);
    e.emplace("nested", nested);
    const Record r{t, Level::Warn, t, 4294967295u, t};
    const std::string lossy = veltrane::utf8::to_lossy(t);
    for (const std::string& line :
         {format_json(r, e, t), format_json_timing(r, TimingFields{t, t, t, t}, e, t),
          format_json_http(r, HttpFields{t, t, t, 65535, -1.5e300}, t)}) {
      const json parsed = json::parse(line);
      EXPECT_EQ(parsed["ts"], lossy);
      EXPECT_EQ(parsed["sub"], lossy);
    }
    const json line = json::parse(format_json(r, e, t));
    EXPECT_EQ(line[lossy], lossy);
    EXPECT_EQ(line["nested"],
              json::parse(nested.dump(-1, ' ', false, json::error_handler_t::replace)));
    EXPECT_EQ(line["line"], 4294967295u);
    std::string value_text;
    append_json(value_text, nested);
    EXPECT_EQ(json::parse(value_text), line["nested"]);
  }
}

// A thread keeps the fixed part of the lines of its recent call sites: a record written again
// gives the same line, and a tag, file, line, level or message that changed in place (the same
// addresses, other contents) gives the new line, also when more sites than are kept take turns.
TEST(Layout, JsonLinesOfRepeatedAndChangedRecordsAreWrittenAnew) {
  std::string message = "loaded {rows} rows", file = "src/a.cpp", tag = "SRV";
  const ExtraMap e = {{"rows", 3}};
  const auto line_of = [&](Level level, std::uint32_t line) {
    return format_json(Record{tag, level, file, line, message}, e, TS);
  };
  const std::string first = line_of(Level::Info, 7);
  EXPECT_EQ(first, R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","file":"a.cpp","line":7,)"
                   R"("msg":"loaded rows rows","rows":3})");
  EXPECT_EQ(line_of(Level::Info, 7), first);
  message[1] = 'O';
  EXPECT_EQ(line_of(Level::Info, 7),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV",)"
            R"("file":"a.cpp","line":7,"msg":"lOaded rows rows","rows":3})");
  file[4] = 'b';
  tag[0] = 'D';
  EXPECT_EQ(line_of(Level::Warn, 8),
            R"({"ts":"14:03:07.123456","lvl":"W","sub":"DRV",)"
            R"("file":"b.cpp","line":8,"msg":"lOaded rows rows","rows":3})");
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) messages.push_back("site " + std::to_string(i) + " {rows}");
  for (int round = 0; round < 3; ++round)
    for (std::uint32_t i = 0; i < messages.size(); ++i)
      ASSERT_EQ(format_json(Record{"SRV", Level::Info, "x/y.cpp", i, messages[i]}, e, TS),
                R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","file":"y.cpp","line":)" +
                    std::to_string(i) + R"(,"msg":"site )" + std::to_string(i) +
                    R"( rows","rows":3})");
  // Too long to keep: written every time, the same way.
  const std::string long_message(600, 'm');
  EXPECT_EQ(format_json(rec(long_message), {}, TS),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","file":"b.rs","line":7,"msg":")" +
                long_message + "\"}");
}

TEST(Layout, FileNameAndDuplicateFixedKeys) {
  EXPECT_EQ(extract_filename("C:\\src\\x\\main.rs"), "main.rs");
  EXPECT_EQ(extract_filename("a/b\\c/d.py"), "d.py");
  EXPECT_EQ(extract_filename("<unknown>"), "<unknown>");
  EXPECT_EQ(extract_filename("dir/"), "");
  // Long paths, read sixteen bytes at a time from the end.
  EXPECT_EQ(extract_filename("a/" + std::string(40, 'x')), std::string(40, 'x'));
  EXPECT_EQ(extract_filename(std::string(40, 'x') + "\\y.cpp"), "y.cpp");
  EXPECT_EQ(extract_filename("lib/quennet/src/a\\" + std::string(15, 'z')), std::string(15, 'z'));
  EXPECT_EQ(extract_filename(std::string(33, 'p')), std::string(33, 'p'));
  EXPECT_EQ(extract_filename(std::string(32, '/')), "");
  // An extra key equal to a fixed key is written again after the fixed keys.
  EXPECT_EQ(format_json(rec("m"), extra(R"({"msg":"other","line":1})"), TS),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","file":"b.rs","line":7,"msg":"m",)"
            R"("line":1,"msg":"other"})");
}

TEST(Layout, TimingRecord) {
  ExtraMap e = extra(R"({"delta":1.5,"name":"cbp","zeta":true})");
  const TimingFields t = take_timing_fields(e);
  EXPECT_EQ(t.name, "cbp");
  EXPECT_EQ(t.milestone, "unknown");
  EXPECT_EQ(t.delta, "0.000");
  EXPECT_EQ(t.total, "0.000");
  EXPECT_EQ(e, extra(R"({"zeta":true})"));
  const std::string c = str(COLOR_CYAN), r = str(COLOR_RESET), lc = str(COLOR_WARN);
  EXPECT_EQ(format_console_timing(rec("hidden", Level::Warn), t, e, TS),
            prefix(Level::Warn, "b.rs:7") + "[cbp] " + c + "unknown" + r + " + " + c + "0.000" + r +
                " (" + c + "0.000" + r + ") ms " + lc + "zeta=" + c + "true" + r + r);
  EXPECT_EQ(format_json_timing(rec("hidden", Level::Warn), t, e, TS),
            R"({"ts":"14:03:07.123456","lvl":"W","sub":"SRV","file":"b.rs","line":7,"name":"cbp",)"
            R"("milestone":"unknown","delta":"0.000","total":"0.000","zeta":true})");
}

TEST(Layout, HttpRecordFields) {
  struct Case {
    const char* extra;
    std::uint16_t status;
    std::optional<double> latency;
  };
  const Case cases[] = {
      {"{}", 0, std::nullopt},
      {R"({"status":200.0})", 0, std::nullopt},
      {R"({"status":-1})", 0, std::nullopt},
      {R"({"status":65736})", 200, std::nullopt},
      {R"({"status":404,"latency_ms":12})", 404, 12.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const HttpFields h = http_fields(extra(c.extra));
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.latency_ms, c.latency);
  }
  const HttpFields none = http_fields({});
  EXPECT_EQ(format_json_http(rec("m"), none, TS),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","addr":"unknown","method":"",)"
            R"("path":"","status":0})");
  EXPECT_EQ(format_console_http(rec("m"), none, TS).find("ms"), std::string::npos);

  const HttpFields h = http_fields(extra(
      R"({"client_ip":"127.0.0.1","method":"GET","path":"/x","status":201,"latency_ms":12.34})"));
  const std::string c = str(COLOR_CYAN), r = str(COLOR_RESET), lc = str(COLOR_INFO);
  std::string expected = prefix(Level::Info, "127.0.0.1");
  expected = expected.substr(0, expected.size() - lc.size());  // the address has no level colour
  EXPECT_EQ(format_console_http(rec("m"), h, TS),
            expected + lc + "201 GET " + c + "12.3ms" + r + lc + " /x" + r);
  EXPECT_EQ(format_json_http(rec("m"), h, TS),
            R"({"ts":"14:03:07.123456","lvl":"I","sub":"SRV","addr":"127.0.0.1","method":"GET",)"
            R"("path":"/x","status":201,"latency_ms":12.34})");
  // The latency text rounds the exact binary value, ties to even.
  for (auto [value, text] : {std::pair{0.25, "0.2ms"}, {0.35, "0.3ms"}, {2.0, "2.0ms"}}) {
    HttpFields t;
    t.latency_ms = value;
    EXPECT_NE(format_console_http(rec("m"), t, TS).find(str(COLOR_CYAN) + text), std::string::npos)
        << value;
  }
}

TEST(Layout, TimeTextIsLocalTimeOfDayWithMicroseconds) {
  const std::string ts = time_text_now();
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{6})"))) << ts;
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'042));
  EXPECT_EQ(time_text(when).substr(8), ".000042");
  // Every digit of the microseconds in its place, and the text of a time read in place the same.
  for (const auto& [micros, text] :
       {std::pair{123'456, ".123456"}, std::pair{999'999, ".999999"}, std::pair{100'000, ".100000"},
        std::pair{10, ".000010"}, std::pair{7'050'301, ".050301"}}) {
    const auto t = when - std::chrono::microseconds(42) + std::chrono::microseconds(micros);
    EXPECT_EQ(time_text(t).substr(8), text);
    EXPECT_EQ(TimeText(t).view(), time_text(t));
  }
}

}  // namespace
}  // namespace quennet::layout
