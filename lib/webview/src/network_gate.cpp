/*
 * Runs a proxy on a loopback port that carries the web engine's connections only to admitted hosts
 * and ports. One thread accepts clients and gives each its own thread, where the request's head is
 * read, its target is judged and the server is connected before bytes are relayed both ways. The
 * judgement comes ahead of the lookup, so a refused name never reaches the resolver. A CONNECT
 * request becomes a blind tunnel, while a plain request in absolute form has its head rewritten
 * for the server. The admitted hosts are set at construction and only read afterwards, so the
 * threads share them without a lock.
 */
#include "network_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/ascii.h"
#include "fsutil/nolinks.h"
#include "tasks/thread_start.h"
#include "url/url.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

using fsutil::UniqueFd;

constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr int WAIT_MS = 30'000;       // for a request's head and for a connection to open
constexpr int MAX_CONNECTIONS = 256;  // at once; one more is closed unserved
// Shared by every gate in the process, so MAX_CONNECTIONS bounds them together.
std::atomic<int> g_connections{0};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "80x" stops early, "-1" does not parse and an overflowing
  // number sets ec. Zero and 65536 parse but fall outside the range.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port" into its parts; nothing for another form.
std::optional<std::pair<std::string, std::uint16_t>> split_authority(std::string_view text) {
  // The last colon parts host from port, so "[::1]:80" gives "[::1]" and 80. "[::1]" alone fails,
  // because "1]" is no port.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (!port || host.empty()) return std::nullopt;
  // An IPv6 address without brackets is ambiguous: "::1:80" could be an address and port or just
  // an address, so it is refused.
  if (host.front() != '[' && host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), *port};
}

bool is_address(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  // IPv6 counts only in brackets, which inet_pton itself does not take. A short IPv4 form such as
  // "127.1" is not an address here and is treated as a name.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &v6) == 1;
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    // The wait starts anew for each write, so it limits a stalled peer and not the length of the
    // whole transfer.
    if (::poll(&p, 1, WAIT_MS) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's head (through its empty line) and whatever followed it in the same reads.
std::optional<std::string> read_head(int fd, std::string& rest) {
  std::string head;
  char buffer[4096];
  // The size is checked before each read, so a head may pass MAX_HEAD by up to one buffer. One
  // with no end by then is dropped.
  while (head.size() < MAX_HEAD) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, WAIT_MS) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
    // The search covers everything read so far, since the empty line may be split between two
    // reads.
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return head;
    }
  }
  return std::nullopt;
}

// A connection to the first of the addresses that takes it within the wait.
UniqueFd connect_to(const addrinfo* addresses) {
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd p{fd.get(), POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      // A socket turns writable when its connection fails as well as when it opens, so SO_ERROR
      // has to tell the two apart. Each address gets the full wait before the next is tried.
      if (::poll(&p, 1, WAIT_MS) <= 0 ||
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        continue;
    }
    return fd;
  }
  return UniqueFd();
}

// Names under "localhost" are this machine's by their definition: loopback, with no lookup.
addrinfo* loopback_addresses(std::uint16_t port) {
  // AI_NUMERICHOST keeps getaddrinfo from asking any resolver. IPv4 loopback is tried first, then
  // IPv6, and either may be missing.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo *v4 = nullptr, *v6 = nullptr;
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &v4) != 0) v4 = nullptr;
  if (::getaddrinfo("::1", service.c_str(), &hints, &v6) != 0) v6 = nullptr;
  if (!v4) return v6;
  addrinfo* last = v4;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = v6;  // freeaddrinfo walks the joined list
  return v4;
}

addrinfo* system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* out = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out) != 0) return nullptr;
  return out;
}

// Both ways until both sides have ended or either fails.
void relay(int a, int b, std::string pending_to_b) {
  // These bytes were read along with the head, so they must go out before anything newly received.
  if (!pending_to_b.empty() && !send_all(b, pending_to_b)) return;
  bool open[2] = {true, true};  // a -> b, b -> a
  std::array<char, 64 * 1024> buffer;
  while (open[0] || open[1]) {
    // An ended side is left out: its hang-up would wake the wait again and again.
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    // There is no time limit, so a quiet connection such as an idle WebSocket stays open.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (n < 0) return;
        // Only this direction ends. The shutdown passes the end on, and the other direction
        // continues, so a client that has finished sending still gets its answer.
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
    }
  }
}

bool header_is(std::string_view line, std::string_view name) {
  // The colon must follow the name directly, so "connection" does not match "Connection-Info: x".
  // The size test keeps the index in range.
  return line.size() > name.size() && line[name.size()] == ':' &&
         base::ascii_istarts_with(line, name);
}

// The head of a request in absolute form, for the server itself: the target in origin form,
// no header meant for a proxy, and (unless the request asks to switch protocols) the
// connection closed after the answer, so that no later request on it, for another host, can
// follow it to this one.
std::string origin_form_head(std::string_view head, std::string_view method,
                             std::string_view origin_target, std::string_view version) {
  std::string out =
      std::string(method) + " " + std::string(origin_target) + " " + std::string(version) + "\r\n";
  // Lines are collected first and written later, because an Upgrade header may come after the
  // Connection header whose fate it decides.
  std::vector<std::string_view> kept;
  bool upgrade = false;
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (header_is(line, "proxy-connection") || header_is(line, "proxy-authorization")) continue;
    if (header_is(line, "upgrade")) upgrade = true;
    kept.push_back(line);
  }
  for (auto line : kept) {
    // With an upgrade the Connection header has to stay, as it is what names Upgrade to the
    // server.
    if (!upgrade && (header_is(line, "connection") || header_is(line, "keep-alive"))) continue;
    out.append(line).append("\r\n");
  }
  if (!upgrade) out += "Connection: close\r\n";
  return out + "\r\n";
}

constexpr std::string_view REFUSED =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view UNREACHABLE =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

DirectSplit split_direct_hosts(const std::vector<std::string>& direct) {
  DirectSplit out;
  for (const auto& entry : direct) {
    auto parts = split_authority(entry);
    // An entry without a valid host and port lands in neither list, and so admits nothing.
    if (!parts) continue;
    if (is_address(parts->first))
      out.addresses.push_back(entry);
    else
      out.names.push_back({base::ascii_lowered(parts->first), parts->second});
  }
  return out;
}

bool gate_admits(const std::vector<GateHost>& admitted, std::string_view host, std::uint16_t port) {
  std::string h = base::ascii_lowered(host);
  // A host under the IPC host is refused even if the admitted list names it.
  if (h.empty() || under_ipc_host(h)) return false;
  return std::any_of(admitted.begin(), admitted.end(), [&](const GateHost& a) {
    if (a.port != port) return false;
    if (a.host.starts_with("*.")) {
      // For "*.example" the parent is ".example", 8 characters. "a.example" has 9 and ends with
      // it, so it passes; "example" itself does not.
      std::string_view parent = std::string_view(a.host).substr(1);  // ".example"
      return h.size() > parent.size() && h.ends_with(parent);
    }
    return h == a.host;
  });
}

NetworkGate::NetworkGate(std::vector<GateHost> admitted, GateLog log, GateResolver resolver)
    : admitted_(std::move(admitted)), log_(std::move(log)), resolver_(std::move(resolver)) {
  if (!resolver_) resolver_ = system_lookup;
}

std::shared_ptr<NetworkGate> NetworkGate::start(std::vector<GateHost> admitted, GateLog log,
                                                GateResolver resolver) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in address is still zero, which lets the system choose one; getsockname then reads
  // back which.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return nullptr;
  auto gate =
      std::make_shared<NetworkGate>(std::move(admitted), std::move(log), std::move(resolver));
  // Set before the thread starts, so no thread sees it change. The thread's copy of the shared
  // pointer keeps the gate alive even if the caller drops its own.
  gate->port_ = ntohs(address.sin_port);
  try {
    // The gate serves for the life of the process, as the engine that uses it does.
    tasks::start_thread([gate, fd = listener.release()] { gate->serve(fd); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return gate;
}

void NetworkGate::serve(int listener) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the engine's connection fails, the gate goes on.
      pollfd p{listener, POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    // fetch_add returns the count before this client: 255 lets in the 256th, 256 turns the next
    // away. Each path that does not serve the client must take its count back.
    if (g_connections.fetch_add(1) >= MAX_CONNECTIONS) {
      g_connections.fetch_sub(1);
      ::close(client);
      continue;
    }
    try {
      // A bare this is enough, since serve never returns and its thread holds the gate.
      tasks::start_thread([this, client] {
        handle(client);
        g_connections.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      g_connections.fetch_sub(1);
      ::close(client);  // this connection fails alone
    }
  }
}

void NetworkGate::handle(int client_fd) {
  UniqueFd client(client_fd);
  std::string rest;
  auto head = read_head(client.get(), rest);
  if (!head) return;
  std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
  // The first and last spaces bound the target. A line with fewer than two spaces is no request
  // line and is dropped unanswered.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  std::string_view method = line.substr(0, sp1), version = line.substr(sp2 + 1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // CONNECT names a bare host and port. Any other method needs an absolute http or ws address
  // without credentials; otherwise where stays empty and the request is refused below.
  bool tunnel = method == "CONNECT";
  std::optional<std::pair<std::string, std::uint16_t>> where;
  std::string_view origin_target = "/";
  if (tunnel) {
    where = split_authority(target);
  } else if (auto u = url::Url::parse(target, url::DotSegments::Keep);
             u && !u->has_credentials() && (u->scheme() == "http" || u->scheme() == "ws")) {
    where = std::pair{u->host(), u->port()};
    std::size_t path = target.find('/', target.find("://") + 3);
    if (path != std::string_view::npos)
      origin_target = target.substr(path, target.find('#', path) - path);
  }
  if (!where || !gate_admits(admitted_, where->first, where->second)) {
    if (log_)
      log_(quennet::Level::Warn,
           "webview: refused a connection of the web engine to " +
               quoted_name(where ? where->first + ":" + std::to_string(where->second)
                                 : std::string(target)) +
               ": not a host and port the page may reach");
    // A tunnel is refused with the proxy's answer; a request in absolute form gets none at all,
    // which the engine takes for a failed connection: an answer would pass for the host's own.
    if (tunnel) send_all(client.get(), REFUSED);
    return;
  }
  std::string host = base::ascii_lowered(where->first);
  bool local = host == "localhost" || host.ends_with(".localhost");
  // Localhost names skip the resolver, even one the caller supplied. The list must outlive
  // connect_to, which walks it, and is freed right after.
  addrinfo* addresses = local ? loopback_addresses(where->second) : resolver_(host, where->second);
  UniqueFd server = addresses ? connect_to(addresses) : UniqueFd();
  if (addresses) ::freeaddrinfo(addresses);
  // A failed lookup and a failed connection look the same to the engine.
  if (!server) {
    send_all(client.get(), UNREACHABLE);
    return;
  }
  if (tunnel) {
    // The engine must see this answer before any byte from the server, so it goes out before the
    // relay starts.
    if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    relay(client.get(), server.get(), std::move(rest));
    return;
  }
  // The rewritten head and any start of the body already read are sent as one piece; the rest of
  // the body follows through the relay.
  relay(client.get(), server.get(), origin_form_head(*head, method, origin_target, version) + rest);
}

}  // namespace veltrane::webview
