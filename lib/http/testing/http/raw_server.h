// Test support: an HTTP peer on raw loopback sockets whose answers a test writes byte for byte,
// for what a library fake cannot show (a header with an empty value, a reply that never comes,
// garbage after the request). Header-only; linked as veltrane_http_testing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace veltrane::http::testing {

// One connection at a time: `serve_connection` gets each accepted connection and the server, whose
// `read_request` reads a request from it.
struct RawServer {
  int listener = -1;
  int port = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};
  std::function<void(RawServer&, int fd)> serve_connection;
  std::thread thread;

  explicit RawServer(std::function<void(RawServer&, int fd)> on_connection)
      : serve_connection(std::move(on_connection)) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback listener failed");
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping = true;
    thread.join();
    ::close(listener);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string url() const { return base() + "/x"; }

  // Reads one request head and its Content-Length body, the head into `head` when given; false
  // when the peer closed first or the server is stopping.
  bool read_request(int fd, std::string* head = nullptr) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos, need = 0;
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + need) {
        if (head) *head = data.substr(0, head_end);
        ++requests;
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stopping) return false;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) need = std::stoul(data.substr(cl + 16));
      }
    }
  }

  static void send_text(int fd, std::string_view text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // A peer that trickles: sends `head`, then one byte every `gap`, never silent for a stall
  // limit longer than that, until the client lets the connection go, the server stops or
  // `give_up` has passed (then it closes, the reply unfinished). True when the client let go.
  bool trickle(int fd, std::string_view head, std::chrono::milliseconds gap,
               std::chrono::milliseconds give_up) {
    send_text(fd, head);
    const auto end = std::chrono::steady_clock::now() + give_up;
    while (!stopping && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        continue;  // more of the request: read on, at its own pace
      }
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return true;
    }
    return false;
  }

 private:
  void serve() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_connection(*this, fd);
      ::close(fd);
    }
  }
};

}  // namespace veltrane::http::testing
