// The project's one HTTP client, over libcurl: whole or streamed reply bodies, per-request time
// limits, cancellation, error classes, no redirects, and connections kept for the process's
// later requests (whichever Client sends them).
//
// Safety rules every request gets without asking:
// - header values with CR, LF, NUL or other control characters are refused before sending
//   (libcurl would send them verbatim, splitting the header);
// - plain http:// only to loopback hosts (settings::url_allowed), http and https only;
// - redirects are never followed: a 3xx is an ordinary reply;
// - a request is sent once per call: when a reused connection closes without a reply, the call
//   fails as Connect instead of libcurl sending it again (the server may have acted on it), so
//   every send is an attempt that the caller's retry policy sees;
// - a failure after the request left (a reset, an empty or garbled reply) is never Build, since
//   the server may have acted on it;
// - error texts never carry the request URL's query (keys may travel there).
//
// Called from a fiber (tasks/fibers.h), a send joins its scheduler's libcurl multi handle and
// parks the fiber while it waits, so the fibers of one thread have their requests in flight
// together; the handler still runs on the calling fiber. Elsewhere a send blocks its thread.
// A scheduler's multi handle, with the connections in its cache, goes on to a later scheduler.
//
// Memory running out while a reply is read (in libcurl's callbacks or in the handler) fails
// that request alone: "out of memory while reading the reply". After a cancel the handler gets
// nothing more. The stall limit counts only time in which the peer sent nothing: not the time
// the handler takes, nor the time the transfer waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::http {

enum class ErrorKind : std::uint8_t {
  Build,      // the request could not be built (bad URL, bad header value, ...); nothing was sent
  Connect,    // name resolution or connection failed before a reply head arrived
  Timeout,    // a time limit ran out (connect, whole transfer or stall)
  Body,       // the reply broke off or exceeded the size limit while its body was read
  Cancelled,  // the caller's cancel check asked to stop
  Other,      // any other transport failure
};

// The server's end of the connection a request went over: the address (IPv4 or IPv6, as text)
// and port that a name such as localhost led to.
struct Peer {
  std::string address;
  std::uint16_t port = 0;
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // readable, without the URL's query
  // Set when the failure happened after a reply head with this status had arrived.
  std::optional<std::uint16_t> status;
  // The request had started to leave when the failure happened (a reply that never came, a
  // connection closed after the send), so the server may have acted on it; a caller that must
  // not repeat such a request reads this, whatever the kind.
  bool request_sent = false;
  // Where the connection went, once one was made (set with request_sent).
  std::optional<Peer> peer;
};

std::string_view kind_name(ErrorKind kind);

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name, compared without regard to case (also for a streamed head).
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::string> body;

  // Zero means no limit of that kind.
  std::chrono::milliseconds connect_timeout{0};
  // The whole transfer, connect and handler time included: a peer that trickles, never silent
  // for the stall limit, still ends here, as a Timeout whose text names this limit. The test
  // setting TRANSFER_TIME_LIMIT_MS shortens every non-zero one (settings::transfer_time_limit).
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds stall_timeout{0};  // no byte received or sent for this long
  std::size_t max_body_bytes = 0;

  // Polled while the transfer runs (at least about once a second, and before each piece is
  // handed to the handler); true aborts it as Cancelled.
  std::function<bool()> cancelled;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names as received
  std::string body;
  std::optional<Peer> peer;  // where the connection went

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// The charset parameter of a Content-Type value ("text/plain; charset=iso-8859-1"), without
// quotes; nullopt when it has none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// A reply's body as UTF-8 text: read in the character set its Content-Type declares, and as
// UTF-8 (each ill-formed part one U+FFFD) where it declares none or one that is not known.
std::string body_text(const Response& reply);

// Receives a streamed reply. on_head runs once, before any body byte, with the final status;
// on_data runs for each piece of the body as it arrives. Returning false from either stops the
// transfer; send_streamed then reports success with whatever was delivered up to that point.
// What either throws reaches the caller of the send, except std::bad_alloc, which fails the
// send as above.
struct StreamHandler {
  std::function<bool(std::uint16_t status, const std::vector<Header>& headers)> on_head;
  std::function<bool(std::string_view piece)> on_data;
};

// A client is safe to use from many threads at once. Finished connections are kept for the
// process's later requests, also those of other clients.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply body (any status).
  std::expected<Response, Error> send(const Request& request);

  // Sends the request and hands the reply to the handler as it arrives. The result is the
  // reply status, or the error that ended the transfer.
  std::expected<std::uint16_t, Error> send_streamed(const Request& request,
                                                    const StreamHandler& handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Client> make_client();

// True when the value may be sent as a header value: no control character but horizontal tab.
bool header_value_ok(std::string_view value);

// Percent-encodes everything outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

// The text of a transfer that the overall limit ended: "timed out: the transfer did not end
// within its time limit of N ms".
std::string time_limit_text(std::chrono::milliseconds limit);

}  // namespace veltrane::http
