// A reply body read as text in the character set its head declares.
#include <string>

#include "base/ascii.h"
#include "http/http.h"
#include "utf8/charset.h"
#include "utf8/utf8.h"

namespace veltrane::http {
namespace {

constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view v) {
  // media-type = type "/" subtype *( OWS ";" OWS parameter ), parameter = name "=" ( token /
  // quoted-string ) (RFC 9110 §8.3.1, §5.6.4); names match in any letter case.
  constexpr auto npos = std::string_view::npos;
  std::size_t i = v.find(';');
  while (i != npos && i < v.size()) {
    const std::size_t name_start = ++i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    const std::string_view name = trim_ows(v.substr(name_start, i - name_start));
    if (i >= v.size() || v[i] == ';') continue;  // a parameter without a value
    ++i;
    while (i < v.size() && is_ows(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return std::nullopt;  // the quote never closes
    } else {
      const std::size_t start = i;
      while (i < v.size() && v[i] != ';') ++i;
      value = std::string(trim_ows(v.substr(start, i - start)));
    }
    if (base::ascii_iequals(name, "charset")) return value;
    i = v.find(';', i);
  }
  return std::nullopt;
}

std::string body_text(const Response& reply) {
  if (auto type = reply.header("Content-Type")) {
    if (auto charset = content_type_charset(*type)) {
      // UTF-8 by its own rules (every ill-formed part one U+FFFD), whatever ICU would do.
      if (!base::ascii_iequals(*charset, "utf-8") && !base::ascii_iequals(*charset, "utf8")) {
        if (auto text = utf8::from_charset(reply.body, *charset)) return std::move(*text);
      }
    }
  }
  return utf8::to_lossy(reply.body);
}

}  // namespace veltrane::http
