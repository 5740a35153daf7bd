// Absolute URLs as libcurl reads them (RFC 3986): the one parser for every question about a
// URL that the program asks (which host, which origin, whether two spellings are one address,
// where a relative reference leads), so that a check and the transfer after it never read one
// text two ways.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;

namespace veltrane::url {

// The port a scheme uses when none is written (http, https, ws, wss); nothing for others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether reading a URL resolves its "." and ".." segments, as sending it does, or keeps the
// path as written (for a signature that covers the text a peer normalises in its own way).
enum class DotSegments { Resolve, Keep };

class Url {
 public:
  // An absolute URL of any scheme, with "//" and a host: dot segments are resolved; refused are
  // control characters, backslashes (which web engines read as '/', libcurl as a plain byte) and
  // percent escapes in the authority (a host spelled two ways, which readers decode differently).
  static std::expected<Url, std::string> parse(std::string_view text,
                                               DotSegments dots = DotSegments::Resolve);
  // As parse, but a host may start with "*." (a pattern for the sub-domains of what follows).
  static std::expected<Url, std::string> parse_pattern(std::string_view text);

  // A reference (absolute, "//host/x", "/x", "a/b", "../x", "?q", "#f" or empty) made absolute
  // against this URL, as a browser resolves a link or a redirect's Location.
  std::expected<Url, std::string> resolve(std::string_view reference) const;

  const std::string& scheme() const { return scheme_; }  // lower case
  const std::string& host() const { return host_; }      // lower case, IPv6 in brackets
  std::uint16_t port() const { return port_; }           // as written, else the default, else 0
  bool port_written() const { return port_written_; }
  bool port_is_default() const { return port_ == default_port(scheme_); }
  bool has_credentials() const { return user_ || password_; }
  const std::string& path() const { return path_; }  // "/" at least
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_web() const { return scheme_ == "http" || scheme_ == "https"; }

  // "scheme://host" and ":port" unless it is the scheme's default, as a web engine writes an
  // origin.
  std::string origin() const;
  bool same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
  }
  // The whole URL, credentials and fragment included, with the default port left out.
  std::string text() const;
  // Without credentials, query or fragment: what may be named in a log or an error text.
  std::string loggable() const;

  // The form two spellings of one address share: escapes of unreserved characters decoded,
  // the others in upper case, bytes that may not stand bare escaped, dot segments resolved
  // after that (so "%2e%2e" counts too), and no fragment. Fails on a malformed escape.
  std::expected<Url, std::string> canonical() const;

 private:
  std::string scheme_, host_;
  std::uint16_t port_ = 0;
  bool port_written_ = false;
  std::optional<std::string> user_, password_;
  std::string path_;
  std::optional<std::string> query_, fragment_;

  static std::expected<Url, std::string> parse(std::string_view text, bool pattern,
                                               DotSegments dots);
  static std::expected<Url, std::string> read(Curl_URL* handle);
};

// Plain http is admitted only to a loopback host (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(std::string_view host);

// The one text of an address that a log line or an error may carry, for any text a caller was
// handed: a URL's `loggable()` form (no credentials, query or fragment); a data: address as its
// media type only (its content is the rest); anything else cut before its query or fragment,
// and "(an unreadable address)" when a user part may still be in it.
std::string loggable(std::string_view text);

}  // namespace veltrane::url
