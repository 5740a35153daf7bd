// The web engine's gate to host names: only an admitted host at its admitted port gets through,
// and only an admitted name is ever looked up.
#include "network_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::webview {
namespace {

TEST(NetworkGate, SplitsAddressesFromNames) {
  auto split = split_direct_hosts({"127.0.0.1:8742", "localhost:8742", "[::1]:3000",
                                   "API.example:443", "*.cdn.example:443", "bad", "x:0"});
  EXPECT_EQ(split.addresses, (std::vector<std::string>{"127.0.0.1:8742", "[::1]:3000"}));
  ASSERT_EQ(split.names.size(), 3u);
  EXPECT_EQ(split.names[0].host, "localhost");
  EXPECT_EQ(split.names[1].host, "api.example");
  EXPECT_EQ(split.names[2].host, "*.cdn.example");
  EXPECT_EQ(split.names[2].port, 443);
}

TEST(NetworkGate, AdmitsExactlyTheHostAndPortItWasGiven) {
  std::vector<GateHost> admitted = {{"js.payments.example", 443},
                                    {"localhost", 8742},
                                    {"*.cdn.example", 443},
                                    {"ipc.localhost", 80}};
  struct Case {
    std::string_view host;
    std::uint16_t port;
    bool admitted;
  } cases[] = {
      {"js.payments.example", 443, true},
      {"JS.Payments.Example", 443, true},
      {"js.payments.example", 8443, false},            // another port
      {"secret4711.js.payments.example", 443, false},  // a name below it
      {"js.payments.example.", 443, false},            // another spelling
      {"localhost", 8742, true},
      {"data-4711.localhost", 8742, false},
      {"localhost", 8743, false},
      {"a.cdn.example", 443, true},  // the pattern names the names below
      {"cdn.example", 443, false},
      {"a.cdn.example", 80, false},
      {"ipc.localhost", 80, false},  // never, whatever the list says
      {"data-4711.ipc.localhost", 80, false},
      {"", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate_admits(admitted, c.host, c.port), c.admitted) << c.host << ":" << c.port;
}

// A listener on 127.0.0.1 that answers each connection's first read with "echo:" and the bytes.
struct Echo {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::mutex lock;
  std::vector<std::string> received;
  Echo() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        char buffer[4096];
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n > 0) {
          std::string got(buffer, size_t(n));
          {
            std::lock_guard g(lock);
            received.push_back(got);
          }
          std::string reply = "echo:" + got;
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }).detach();
  }
};

// Sends `bytes` to the gate and reads until it closes.
std::string exchange(std::uint16_t port, const std::string& bytes, const std::string& then = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  bool sent_then = then.empty();
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
    if (!sent_then && out.find("\r\n\r\n") != std::string::npos) {
      ::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
      sent_then = true;
    }
  }
  ::close(fd);
  return out;
}

struct Gate {
  Echo echo;
  std::mutex lock;
  std::vector<std::string> lookups;
  std::vector<std::string> records;
  std::shared_ptr<NetworkGate> gate;
  Gate() {
    gate = NetworkGate::start(
        {{"admitted.example", echo.port}, {"localhost", echo.port}},
        [this](quennet::Level, const std::string& m) {
          std::lock_guard g(lock);
          records.push_back(m);
        },
        [this](const std::string& host, std::uint16_t port) -> addrinfo* {
          {
            std::lock_guard g(lock);
            lookups.push_back(host);
          }
          addrinfo hints{};
          hints.ai_socktype = SOCK_STREAM;
          hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
          addrinfo* out = nullptr;
          ::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &out);
          return out;
        });
  }
};

TEST(NetworkGate, TunnelsAnAdmittedHostAndLooksUpOnlyItsName) {
  Gate g;
  ASSERT_TRUE(g.gate);
  std::string port = std::to_string(g.echo.port);
  std::string out =
      exchange(g.gate->port(), "CONNECT admitted.example:" + port + " HTTP/1.1\r\nHost: x\r\n\r\n",
               "hello through");
  EXPECT_EQ(out, "HTTP/1.1 200 Connection established\r\n\r\necho:hello through");
  // A refused name is answered at once, and no resolver hears of it.
  for (const std::string& refused :
       std::vector<std::string>{"CONNECT secret4711.admitted.example:" + port + " HTTP/1.1",
                                "CONNECT admitted.example:1 HTTP/1.1",
                                "CONNECT data-4711.ipc.localhost:" + port + " HTTP/1.1",
                                "CONNECT 127.0.0.1:" + port + " HTTP/1.1",
                                "GET http://ipc.localhost/x HTTP/1.1", "BROKEN"}) {
    std::string answer = exchange(g.gate->port(), refused + "\r\n\r\n");
    // A tunnel gets the refusal; any other request no answer, as a failed connection has none.
    if (refused.starts_with("CONNECT"))
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << refused << ": " << answer;
    else
      EXPECT_EQ(answer, "") << refused;
  }
  std::lock_guard lock(g.lock);
  EXPECT_EQ(g.lookups, std::vector<std::string>{"admitted.example"});
  EXPECT_EQ(g.echo.accepted.load(), 1);
  ASSERT_EQ(g.records.size(), 5u);  // a malformed request is refused unnamed
  EXPECT_NE(g.records[0].find("secret4711.admitted.example"), std::string::npos);
}

TEST(NetworkGate, ForwardsAnAbsoluteRequestInOriginFormAndClosesAfterIt) {
  Gate g;
  ASSERT_TRUE(g.gate);
  std::string port = std::to_string(g.echo.port);
  // localhost is loopback by its definition: no lookup.
  std::string out = exchange(g.gate->port(), "GET http://localhost:" + port +
                                                 "/a/../b?q=1 HTTP/1.1\r\nHost: localhost:" + port +
                                                 "\r\nProxy-Connection: keep-alive\r\n"
                                                 "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(out, "echo:GET /a/../b?q=1 HTTP/1.1\r\nHost: localhost:" + port +
                     "\r\nConnection: close\r\n\r\n");
  // A switch of protocols keeps its connection headers.
  out = exchange(g.gate->port(), "GET ws://localhost:" + port +
                                     "/socket HTTP/1.1\r\nConnection: Upgrade\r\n"
                                     "Upgrade: websocket\r\n\r\n");
  EXPECT_EQ(out, "echo:GET /socket HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  std::lock_guard lock(g.lock);
  EXPECT_TRUE(g.lookups.empty());
}

}  // namespace
}  // namespace veltrane::webview
