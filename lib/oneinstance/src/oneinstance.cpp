#include "oneinstance/oneinstance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "codec/sha256.h"

namespace veltrane::oneinstance {
namespace {

// Arguments are a few links; anything much larger is not a launch of ours.
constexpr std::uint32_t MAX_PAYLOAD = 1024 * 1024;
constexpr char ACK = '1';
// A peer that connects and then stays silent must not stall the listener for long.
constexpr int PEER_READ_MS = 2000;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
};

sockaddr_un address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file; the name goes when the last socket closes.
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads exactly `n` bytes before the deadline.
bool read_all(int fd, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

struct Listener::State {
  Fd socket;
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
  std::function<void(Message)> on_message;
  std::thread thread;

  void serve() {
    while (true) {
      pollfd p[2] = {{socket.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd peer(::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(peer.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid())
        continue;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_READ_MS);
      unsigned char head[4];
      if (!read_all(peer.fd, reinterpret_cast<char*>(head), 4, deadline)) continue;
      std::uint32_t size = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                           (std::uint32_t(head[2]) << 8) | head[3];
      if (size > MAX_PAYLOAD) continue;
      std::string body(size, '\0');
      if (!read_all(peer.fd, body.data(), size, deadline)) continue;
      auto message = decode(body);
      if (!message) continue;
      (void)write_all(peer.fd, std::string_view(&ACK, 1));
      peer = Fd();
      if (on_message) on_message(std::move(*message));
    }
  }
};

Listener::~Listener() {
  std::uint64_t one = 1;
  (void)!::write(state_->wake.fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::string socket_name(std::string_view identifier, uid_t uid, std::string_view data_dir) {
  std::string key = std::to_string(uid);
  key.push_back('\0');
  key.append(data_dir);
  return std::string(identifier) + "." + codec::sha256_hex(key).substr(0, 32);
}

std::string encode(const Message& message) {
  std::string body = nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + body;
}

std::expected<Message, std::string> decode(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("not a JSON object"));
  Message m;
  auto args = j.find("args");
  if (args == j.end() || !args->is_array()) return std::unexpected(std::string("no args"));
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected(std::string("an argument is not a string"));
    m.args.push_back(a.get<std::string>());
  }
  if (auto cwd = j.find("cwd"); cwd != j.end() && cwd->is_string()) m.cwd = cwd->get<std::string>();
  return m;
}

ClaimResult Claim::run(const std::string& name, const Message& message,
                       std::function<void(Message)> on_message, std::chrono::milliseconds timeout) {
  socklen_t len = 0;
  sockaddr_un addr = address(name, len);
  ClaimResult result;
  // Twice: an instance that was ending when we tried to reach it leaves the name free.
  for (int round = 0; round < 2; ++round) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(s.fd, 16) != 0) return {Outcome::Alone, nullptr, errno_text("listen")};
      auto state = std::make_shared<Listener::State>();
      if (state->wake.fd < 0) return {Outcome::Alone, nullptr, errno_text("eventfd")};
      state->socket = std::move(s);
      state->on_message = std::move(on_message);
      state->thread = std::thread([raw = state.get()] { raw->serve(); });
      return {Outcome::Primary, std::unique_ptr<Listener>(new Listener(std::move(state))), {}};
    }
    if (errno != EADDRINUSE) return {Outcome::Alone, nullptr, errno_text("bind")};
    // Someone holds the name: hand the message to it.
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      result = {Outcome::Alone, nullptr, errno_text("connect")};
      continue;
    }
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!write_all(c.fd, encode(message))) return {Outcome::Alone, nullptr, errno_text("send")};
    char ack = 0;
    if (!read_all(c.fd, &ack, 1, std::chrono::steady_clock::now() + timeout) || ack != ACK)
      return {Outcome::Alone, nullptr, "the running instance did not acknowledge the hand-over"};
    return {Outcome::HandedOver, nullptr, {}};
  }
  return result;
}

}  // namespace veltrane::oneinstance
