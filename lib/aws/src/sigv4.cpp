/*
 * Computes a Signature Version 4 signature and writes it onto the request. The sign function first
 * puts on the headers it needs, then reduces method, path, query, headers and body hash to one
 * canonical text. The hash of that text, with the time and scope, is signed with a key derived
 * from the secret through a chain of HMACs. The service rebuilds the same text from what it
 * receives, so the helpers must give its exact bytes, and the request must not change in any
 * signed part afterwards.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "aws/aws.h"
#include "base/ascii.h"
#include "codec/hex.h"
#include "codec/sha256.h"
#include "url/url.h"

namespace veltrane::aws {
namespace {

// Stands both at the head of the string to sign and in the Authorization header; the two have to
// agree.
constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
// Headers a proxy or the transport may change on the way; never part of a signature.
constexpr std::array<std::string_view, 3> UNSIGNED_HEADERS = {"expect", "user-agent",
                                                              "x-amzn-trace-id"};

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step. The
// length is passed on explicitly since the bytes may include zeros.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Leading and trailing white space dropped, inner runs collapsed to one space.
std::string canonical_value(std::string_view v) {
  // A run of blanks only sets a flag, and the single space is written when the next character
  // arrives. Blanks at the end are therefore never written, and those at the start never set the
  // flag: "  a \t b " becomes "a b".
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The path as AWS reads it before checking a signature: empty segments and "." dropped, ".."
// taking back the segment before it, the leading and a trailing slash kept. Each segment is then
// percent-encoded, '%' included: the path as sent is already encoded, and the canonical form
// encodes it once more.
std::string canonical_path(std::string_view path) {
  // Example: "/a/../b//c/" leaves the segments b and c and gives "/b/c/". A sent
  // "/model/x%3Ay/converse" becomes "/model/x%253Ay/converse".
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." with nothing left to take back is ignored, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out += http::percent_encode(segments[i]);
  }
  // The loop drops the empty segment behind a trailing slash, so the slash is put back here. With
  // no segments the leading "/" already stands for the whole path, and adding another would give
  // "//".
  if (path.back() == '/' && !segments.empty()) out.push_back('/');
  return out;
}

// The query's pairs as sent (already encoded), sorted by name and then value.
std::string canonical_query(std::string_view query) {
  // A name without '=' gets an empty value and is written with the sign: "b=2&a=1&a" becomes
  // "a=&a=1&b=2". Empty pairs, as from "&&", are dropped.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : std::string(pair.substr(eq + 1)));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// Written in UTC, as the trailing Z says. The first eight characters are the day that the scope
// and the key use.
std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Removes every header of that name, whatever its case, so exactly one is left. The key is worked
// out before `name` is moved from.
void set_header(http::Request& r, std::string name, std::string value) {
  const std::string key = base::ascii_lowered(name);
  std::erase_if(r.headers,
                [&](const http::Header& h) { return base::ascii_lowered(h.name) == key; });
  r.headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

// The checks that can fail all come before the first header is set, so a failed call leaves the
// request as it was.
std::expected<Signature, std::string> sign(http::Request& request, const Credentials& credentials,
                                           std::string_view region, std::string_view service,
                                           std::chrono::system_clock::time_point now) {
  // A space, comma, slash or equals sign would be read as a separator inside the Authorization
  // value, where the id is followed by "/" and the scope.
  if (!http::header_value_ok(credentials.access_key_id) ||
      credentials.access_key_id.find_first_of(" ,/=") != std::string::npos)
    return std::unexpected("the access key id is not usable in a signature");
  if (credentials.session_token && !http::header_value_ok(*credentials.session_token))
    return std::unexpected("the session token is not a valid header value");
  // The path as written: the canonical form below normalises it the way AWS does.
  auto target = url::Url::parse(request.url, url::DotSegments::Keep);
  if (!target) return std::unexpected("the URL cannot be read: " + target.error());
  if (target->has_credentials()) return std::unexpected("the URL has no plain host");
  // The host as sent: with the port when it is not the scheme's default.
  const std::string host = target->origin().substr(target->scheme().size() + 3);

  Signature s;
  s.amz_date = amz_date(now);
  // Cut from the same timestamp as the header, so the two cannot fall on different days around
  // midnight.
  const std::string day = s.amz_date.substr(0, 8);
  set_header(request, "host", host);
  set_header(request, "x-amz-date", s.amz_date);
  if (credentials.session_token)
    set_header(request, "x-amz-security-token", *credentials.session_token);

  // The map is keyed by lower-case name, which gives the sorted order the canonical form requires.
  // Headers that share a name become one entry, their values joined by commas in the order they
  // stand on the request.
  std::map<std::string, std::string> headers;
  for (const auto& h : request.headers) {
    // Lower-cased before the comparison, since the excluded names are listed in lower case. An
    // excluded header is still sent; it just stays out of the signature.
    std::string name = base::ascii_lowered(h.name);
    if (std::find(UNSIGNED_HEADERS.begin(), UNSIGNED_HEADERS.end(), name) != UNSIGNED_HEADERS.end())
      continue;
    auto& v = headers[name];
    if (!v.empty()) v.push_back(',');
    v += canonical_value(h.value);
  }
  // Built in one pass with the signed names, so both lists hold the same headers in the same
  // order.
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!s.signed_headers.empty()) s.signed_headers.push_back(';');
    s.signed_headers += name;
  }
  // An absent body is hashed as the empty string.
  const std::string payload_hash = codec::sha256_hex(request.body.value_or(""));
  // Each canonical header already ends in a newline, so the extra one makes the blank line that
  // has to stand before the signed names.
  s.canonical_request = request.method + "\n" + canonical_path(target->path()) + "\n" +
                        canonical_query(target->query().value_or("")) + "\n" + canonical_headers +
                        "\n" + s.signed_headers + "\n" + payload_hash;
  // The same text goes into the string to sign and the Credential field, and its parts match the
  // key derivation below: day, region, service, "aws4_request".
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  s.string_to_sign = std::string(ALGORITHM) + "\n" + s.amz_date + "\n" + scope + "\n" +
                     codec::sha256_hex(s.canonical_request);
  // Each step keys the next with its raw result, so the order is fixed. The final key holds only
  // for this day, region and service.
  std::string key = hmac("AWS4" + credentials.secret_access_key, day);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string raw = hmac(key, s.string_to_sign);
  s.signature = codec::hex(raw);
  s.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" +
                    scope + ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  // Set last, because its value depends on all the signed headers and so cannot be one of them.
  set_header(request, "Authorization", s.authorization);
  return s;
}

}  // namespace veltrane::aws
