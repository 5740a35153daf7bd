// libFuzzer target for the record reader, checked against nlohmann-json's own parser. The first
// byte chooses the shape; the rest is the text. Whatever the text:
// - read loosely (everything kept), it is accepted exactly when nlohmann-json accepts it, reads
//   back the same value, and fails for a number beyond a double exactly when nlohmann-json does;
// - skipped as an unnamed member, it is accepted exactly when it is valid JSON, whatever numbers
//   it holds;
// - read by any shape, text that is not valid JSON is refused, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include "jsonread/jsonread.h"

using veltrane::jsonread::loose_shape;
using veltrane::jsonread::read;
using veltrane::jsonread::Shape;
using veltrane::jsonread::strict_shape;

namespace {

const Shape ITEM{.kind = Shape::Kind::Record, .members = {{"t", &strict_shape()}}};
const Shape ITEMS{.kind = Shape::Kind::List, .element = &ITEM};
const Shape MAP{.kind = Shape::Kind::Map, .element = &ITEM};
const Shape ANY{.kind = Shape::Kind::Record,
                .members = {{"a", &strict_shape()},
                            {"b", &ITEMS},
                            {"m", &MAP},
                            {"x", &veltrane::jsonread::ignored_shape()}},
                .positional = {&strict_shape(), &ITEMS}};
const Shape NAMED{.kind = Shape::Kind::Record,
                  .members = {{"a", &strict_shape()}, {"b", &ITEMS}},
                  .repeats = Shape::Repeats::Named,
                  .positional = {&loose_shape(), &ITEMS, &MAP}};
const Shape LATER{.kind = Shape::Kind::Record,
                  .members = {{"a", &loose_shape()}, {"b", &ITEMS}},
                  .repeats = Shape::Repeats::LaterWins};
// Skips every member, and lets any repeat pass: only syntax can fail it.
const Shape SKIP_ALL{.kind = Shape::Kind::Record, .repeats = Shape::Repeats::LaterWins};
const Shape* const SHAPES[] = {&strict_shape(), &loose_shape(), &ANY, &NAMED, &LATER, &ITEMS, &MAP};

// The text with every number token beyond a double (outside strings) written as 0: what
// nlohmann-json, which refuses such numbers wherever they stand, can judge for syntax alone.
std::string without_overflows(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j)
        if (text[j] == '\\') ++j;
      out.append(text.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    if (c != '-' && !digit(c)) {
      out.push_back(c);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
      ++end;
    const std::string token(text.substr(i, end - i));
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and nothing else in the run
    static const std::regex NUMBER(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    bool overflow = false;
    if (std::regex_match(token, NUMBER)) {
      try {
        (void)nlohmann::json::parse(token);
      } catch (const nlohmann::json::out_of_range&) {
        overflow = true;
      }
    }
    out += overflow ? std::string("0") : token;
    i = end - 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Shape& shape = *SHAPES[data[0] % std::size(SHAPES)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // nlohmann-json takes a NUL byte for the end of the text; the reader refuses what follows.
  if (text.find('\0') != std::string_view::npos) {
    (void)read(text, shape);
    return 0;
  }

  // Everything kept: the same verdict and value as nlohmann-json, which stops at the first
  // fault as the reader does (a syntax error, or a number beyond a double).
  bool theirs = true, overflow_first = false;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    theirs = false;
    overflow_first = true;
  } catch (const nlohmann::json::exception&) {
    theirs = false;
  }
  auto loose = read(text, loose_shape());
  if (loose.has_value() != theirs) std::abort();
  if (loose && loose->dump() != value.dump()) std::abort();
  if (!loose && loose.error().starts_with("number overflow") != overflow_first) std::abort();

  // Skipped, or read by any shape: accepted only when the text is valid JSON, and skipped
  // exactly then, whatever the numbers in it.
  const std::string sanitized = without_overflows(text);
  const bool valid = nlohmann::json::accept(sanitized);
  const std::string wrapped = "{\"skipped\":" + std::string(text) + "}";
  const std::string wrapped_sanitized = "{\"skipped\":" + sanitized + "}";
  if (read(wrapped, SKIP_ALL).has_value() != nlohmann::json::accept(wrapped_sanitized))
    std::abort();
  if (read(text, shape) && !valid) std::abort();
  return 0;
}
