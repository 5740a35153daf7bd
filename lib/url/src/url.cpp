/*
 * Turns URL text into Url values by letting libcurl do the parsing, with checks on the raw text
 * before it and on the host after it. Parsing runs through text_ok, written_authority and
 * curl_url_set to Url::read, which copies the parts out of the handle; resolve sets a base and
 * then a reference on one handle. canonical() rewrites escapes, spells the URL out with text() and
 * parses that again, so text() has to stay readable by parse. Failures come back as short texts
 * that do not quote the URL. Each handle lives for one call, and no state is shared.
 */
#include "url/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/ascii.h"
#include "base/try.h"

namespace veltrane::url {
namespace {

// Runs on every way out of a function, so the early error returns need no cleanup of their own.
struct HandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleFree>;

// Any scheme is read; which ones a caller accepts is its own question. Spaces are taken so that
// the canonical form can escape them, as a web engine does before it sends the address.
constexpr unsigned READ_FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

// Nullopt stands for any failure, a part the URL lacks among them. No caller passes flags, so
// libcurl is not asked to decode and "%2f" in a path arrives as written, for normalise_escapes to
// judge. The string belongs to the caller, hence the copy and then curl_free.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::unexpected<std::string> malformed(CURLUcode rc) {
  return std::unexpected("malformed URL (" + std::string(curl_url_strerror(rc)) + ")");
}

// Bytes are taken as unsigned so that 0x80 and above do not turn negative, and so fall below 0x20,
// where char is signed. Refusing NUL here also matters to the c_str() calls later: libcurl would
// stop reading at it.
bool text_ok(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\'; });
}

// The authority as written, where the text has one ("//" at its start or after its scheme).
std::optional<std::string_view> written_authority(std::string_view text) {
  std::size_t start;
  auto colon = text.find(':');
  if (text.starts_with("//")) {
    start = 2;
  } else if (colon != std::string_view::npos && colon < text.find_first_of("/?#") &&
             text.substr(colon + 1).starts_with("//")) {
    start = colon + 3;
  } else {
    return std::nullopt;
  }
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of("/?#"));
}

// Expects a lowered host, since capitals fail the test. Bytes past 0x7F, '*', '_' and spaces fail
// too; what stands between brackets is left to libcurl.
bool host_ok(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']';
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass and does not read a decoded byte again: "%7e" becomes "~", "%2f" becomes "%2F"
// but stays escaped, as a bare '/' would split a path segment, and "%252e" stays as it is.
std::expected<std::string, std::string> normalise_escapes(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so the escape
      // is refused and nothing past the end is read.
      int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(std::string("malformed percent-encoding"));
      auto byte = static_cast<unsigned char>(hi * 16 + lo);
      if (is_unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        out += '%';
        out += HEX[hi];
        out += HEX[lo];
      }
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
               c == '}' || c == '|' || c == '^') {
      // The upper and lower half of the byte pick the two digits: a space, 0x20, gives "%20".
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Compares exactly, so the scheme has to be in lower case, as Url::read leaves it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  // Takes the host as Url::host() writes it; a bare "::1" or "LOCALHOST" does not match.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted literal only, so "127.0.0.1.example.com" is not loopback (the
  // parser has already written every IPv4 spelling in dotted form).
  if (!host.starts_with("127.")) return false;
  return std::count(host.begin(), host.end(), '.') == 3 &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::expected<Url, std::string> Url::read(CURLU* h) {
  Url u;
  u.scheme_ = base::ascii_lowered(part(h, CURLUPART_SCHEME).value_or(""));
  u.host_ = base::ascii_lowered(part(h, CURLUPART_HOST).value_or(""));
  if (!host_ok(u.host_)) return std::unexpected(std::string("malformed host"));
  if (auto port = part(h, CURLUPART_PORT)) {
    unsigned value = 0;
    // libcurl has refused ports past 65535 by now, so the narrowing below loses nothing.
    std::from_chars(port->data(), port->data() + port->size(), value);
    u.port_ = static_cast<std::uint16_t>(value);
    u.port_written_ = true;
  } else {
    u.port_ = default_port(u.scheme_).value_or(0);
  }
  u.user_ = part(h, CURLUPART_USER);
  u.password_ = part(h, CURLUPART_PASSWORD);
  u.path_ = part(h, CURLUPART_PATH).value_or("/");
  if (u.path_.empty()) u.path_ = "/";
  u.query_ = part(h, CURLUPART_QUERY);
  u.fragment_ = part(h, CURLUPART_FRAGMENT);
  return u;
}

std::expected<Url, std::string> Url::parse(std::string_view text, bool pattern, DotSegments dots) {
  if (!text_ok(text)) return std::unexpected(std::string("malformed URL"));
  auto authority = written_authority(text);
  // A "//host/x" text has an authority but no scheme; only resolve, which has a base, can supply
  // one.
  if (!authority || text.starts_with("//")) return std::unexpected(std::string("malformed URL"));
  if (authority->empty() || authority->front() == '@' || authority->front() == ':')
    return std::unexpected(std::string("missing host"));
  if (authority->find('%') != std::string_view::npos)
    return std::unexpected(std::string("malformed host"));
  std::string written(text);
  // libcurl takes no wildcard in a host: it reads a plain label in its place, which is put back.
  bool wildcard = false;
  if (pattern) {
    auto at = static_cast<std::size_t>(authority->data() - text.data());
    if (written.compare(at, 2, "*.") == 0) {
      written[at] = 'x';
      wildcard = true;
    }
  }
  Handle h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  unsigned flags = READ_FLAGS | (dots == DotSegments::Keep ? CURLU_PATH_AS_IS : 0);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, written.c_str(), flags)) return malformed(rc);
  auto u = read(h.get());
  // Put back only after read, because host_ok refuses a '*'.
  if (u && wildcard) u->host_.front() = '*';
  return u;
}

std::expected<Url, std::string> Url::parse(std::string_view text, DotSegments dots) {
  return parse(text, false, dots);
}
std::expected<Url, std::string> Url::parse_pattern(std::string_view text) {
  return parse(text, true, DotSegments::Resolve);
}

std::expected<Url, std::string> Url::resolve(std::string_view reference) const {
  if (!text_ok(reference)) return std::unexpected(std::string("malformed URL"));
  // The same document: libcurl resolves these against the base's folder, RFC 3986 keeps its
  // path and query.
  if (reference.empty() || reference.front() == '#') {
    // Only the fragment changes: "#f" sets "f", and an empty reference drops the one the base had.
    Url out = *this;
    out.fragment_.reset();
    if (!reference.empty()) out.fragment_ = std::string(reference.substr(1));
    return out;
  }
  // A reference can name its own host, and this route does not go through parse, so its authority
  // is checked here as well.
  if (auto authority = written_authority(reference)) {
    if (authority->empty()) return std::unexpected(std::string("missing host"));
    if (authority->find('%') != std::string_view::npos)
      return std::unexpected(std::string("malformed host"));
  }
  Handle h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  // The first set loads the base, and the second, on the same handle, is resolved against it.
  // Without the base, "../x" would have nothing to lead from.
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text().c_str(), READ_FLAGS))
    return malformed(rc);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, std::string(reference).c_str(), READ_FLAGS))
    return malformed(rc);
  return read(h.get());
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  // port_is_default() alone is not enough: a scheme without a default has port_ 0 when none is
  // written, which equals no default and would print ":0".
  if (port_written_ && !port_is_default()) out += ":" + std::to_string(port_);
  return out;
}

std::string Url::text() const {
  std::string out = scheme_ + "://";
  if (has_credentials()) {
    out += user_.value_or("");
    if (password_) out += ":" + *password_;
    out += "@";
  }
  out += origin().substr(scheme_.size() + 3);
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::loggable() const { return origin() + path_; }

std::string loggable(std::string_view text) {
  // npos is the largest value, so min picks whichever separator exists, and with none the whole
  // text stays. "data:text/plain;base64,x" is cut at the ';'.
  if (base::ascii_istarts_with(text, "data:"))
    return std::string(text.substr(0, std::min(text.find(','), text.find_first_of(";?#"))));
  if (auto u = Url::parse(text)) return u->loggable();
  // The cut comes before the '@' test, so "x?a@b" still gives "x".
  std::string_view bare = text.substr(0, text.find_first_of("?#"));
  if (bare.find('@') != std::string_view::npos) return "(an unreadable address)";
  return std::string(bare);
}

std::expected<Url, std::string> Url::canonical() const {
  ASSIGN_OR_RETURN(auto path, normalise_escapes(path_));
  std::optional<std::string> query;
  if (query_) {
    ASSIGN_OR_RETURN(auto q, normalise_escapes(*query_));
    // An empty query is left out, which makes "/x?" and "/x" one form.
    if (!q.empty()) query = std::move(q);
  }
  // Decoding may have made dot segments; libcurl resolves them when it reads the result.
  Url bare = *this;
  bare.user_.reset();
  bare.password_.reset();
  bare.fragment_.reset();
  bare.query_ = std::move(query);
  bare.path_ = std::move(path);
  // Without this flag the second parse would refuse a host that parse_pattern admitted.
  bool wildcard = host_.starts_with("*.");
  ASSIGN_OR_RETURN(auto out, parse(bare.text(), wildcard, DotSegments::Resolve));
  // The credentials went round the second parse and return byte for byte, so their spelling is not
  // normalised.
  out.user_ = user_;
  out.password_ = password_;
  return out;
}

}  // namespace veltrane::url
