#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include "http/raw_server.h"
#include "tasks/forked_child.h"
#include "tasks/tasks.h"

using namespace veltrane::http;
using namespace std::chrono_literals;

namespace {
// While set on a thread, allocations there of this many bytes or more fail: memory running out
// for a large reply, while small allocations still succeed.
thread_local std::size_t t_refuse_from = 0;

struct RefuseLargeAllocations {
  explicit RefuseLargeAllocations(std::size_t from) { t_refuse_from = from; }
  ~RefuseLargeAllocations() { t_refuse_from = 0; }
};
}  // namespace

// GCC 12 sees malloc/free in replacement operators as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (t_refuse_from != 0 && n >= t_refuse_from) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A loopback server on a random port, stopped by the destructor.
struct FakeServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> inflight{0}, most_inflight{0};
  std::mutex peers_mu;
  std::set<int> peers;  // the client ports of the connections that asked for /hello
  FakeServer() {
    // Connections outlive their clients now; the server lets idle ones go soon, so that
    // stopping it does not wait for them.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(1);
    // As real servers do: without it a kept connection waits for the client's delayed ACK
    // (40 ms) between a reply's head and its body.
    server.set_tcp_nodelay(true);
    server.Get("/hello", [this](const httplib::Request& r, httplib::Response& res) {
      {
        std::lock_guard lock(peers_mu);
        peers.insert(r.remote_port);
      }
      res.set_content("hi " + r.get_header_value("X-Who"), "text/plain");
    });
    // The client port of the connection that carried the request.
    server.Get("/peer", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(std::to_string(r.remote_port), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& r, httplib::Response& res) {
      res.status = 201;
      res.set_content(r.body, "application/json");
    });
    server.Get("/moved",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
        if (off >= 3) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(20ms);
        sink.write("x", 1);
        return true;
      });
    });
    server.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'a'), "text/plain");
    });
    server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      std::string body(3 << 20, 'a');
      for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('b' + i % 7);
      res.set_content(body, "text/plain");
    });
    // A reply that keeps coming: a kilobyte every 2 ms for 4 s.
    server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
        if (off >= 2000 * 1024) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(2ms);
        sink.write(std::string(1024, 'x').data(), 1024);
        return true;
      });
    });
    // One byte, then a megabyte at once (more than a transfer holds for a slow consumer), then
    // ten bytes 100 ms apart.
    server.Get("/burst", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
        if (off == 0) return sink.write("a", 1);
        if (off == 1) {
          std::string mb(1 << 20, 'b');
          return sink.write(mb.data(), mb.size());
        }
        if (off >= 1 + (1 << 20) + 10) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("c", 1);
      });
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      int now = ++inflight;
      for (int seen = most_inflight;
           now > seen && !most_inflight.compare_exchange_weak(seen, now););
      std::this_thread::sleep_for(150ms);
      --inflight;
      res.set_content("done", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // the socket listens from bind on; connections queue until the loop runs
  }
  ~FakeServer() {
    server.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

using veltrane::http::testing::RawServer;

// A keep-alive peer that answers the first request of every connection and reads the second,
// then closes without a byte of reply (what a server that dies mid-request, or an idle timeout
// racing the request, looks like).
RawServer silent_second_request_server() {
  return RawServer([](RawServer& srv, int fd) {
    if (!srv.read_request(fd)) return;
    RawServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    srv.read_request(fd);
  });
}

// Every test runs its sends on a plain thread and inside a fiber, where they go through the
// scheduler's multi handle.
enum class Mode { Thread, Fiber };

void run_in(Mode mode, const std::function<void()>& body) {
  if (mode == Mode::Thread) return body();
  veltrane::tasks::run_interleaved<int>({[&] {
                                          body();
                                          return 0;
                                        }},
                                        [](const std::string& cause) {
                                          ADD_FAILURE() << cause;
                                          return 0;
                                        });
}

class HttpIn : public ::testing::TestWithParam<Mode> {};

}  // namespace

TEST_P(HttpIn, WholeRepliesHeadersAndNoRedirects) {
  FakeServer fake;
  Client client;
  run_in(GetParam(), [&] {
    auto r = client.send({.url = fake.url("/hello"), .headers = {{"X-Who", "me"}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hi me");
    EXPECT_EQ(r->header("content-type"), "text/plain");

    auto p = client.send({.method = "POST", .url = fake.url("/echo"), .body = "{\"a\":1}"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->body, "{\"a\":1}");

    auto m = client.send({.url = fake.url("/moved")});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 302);  // never followed
  });
}

// A consumer slower than the peer (a stream callback waiting for Python) gets every byte in
// order: in a fiber the transfer pauses while the consumer catches up.
TEST_P(HttpIn, StreamedPiecesArriveBeforeTheEndAndAtTheConsumersPace) {
  FakeServer fake;
  Client client;
  run_in(GetParam(), [&] {
    std::vector<std::string> pieces;
    std::uint16_t head = 0;
    auto s = client.send_streamed({.url = fake.url("/chunks")},
                                  {.on_head =
                                       [&](std::uint16_t st, const std::vector<Header>&) {
                                         head = st;
                                         return true;
                                       },
                                   .on_data =
                                       [&](std::string_view p) {
                                         pieces.emplace_back(p);
                                         return true;
                                       }});
    ASSERT_TRUE(s);
    EXPECT_EQ(head, 200);
    std::string all;
    for (auto& p : pieces) all += p;
    EXPECT_EQ(all, "xxx");

    std::string slow;
    veltrane::tasks::CancelToken none;
    auto h = client.send_streamed({.url = fake.url("/huge")}, {.on_data = [&](std::string_view p) {
                                    slow.append(p);
                                    veltrane::tasks::real_clock().sleep_for(1ms, none);
                                    return true;
                                  }});
    ASSERT_TRUE(h) << h.error().message;
    auto whole = client.send({.url = fake.url("/huge")});
    ASSERT_TRUE(whole);
    EXPECT_EQ(slow.size(), std::size_t{3} << 20);
    EXPECT_TRUE(slow == whole->body);
  });
}

TEST_P(HttpIn, FailuresAreClassifiedAndNeverQuoteTheQuery) {
  FakeServer fake;
  Client client;
  struct Case {
    Request req;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({{.url = fake.url("/hello"), .headers = {{"Authorization", "Bearer a\r\nX: y"}}},
                   ErrorKind::Build});
  cases.push_back({{.url = "http://example.com/x?key=secret"}, ErrorKind::Build});
  cases.push_back({{.url = "http://127.0.0.1:1/x?key=secret"}, ErrorKind::Connect});
  cases.push_back(
      {{.url = fake.url("/hang?key=secret"), .total_timeout = 300ms}, ErrorKind::Timeout});
  cases.push_back({{.url = fake.url("/hang"), .stall_timeout = 500ms}, ErrorKind::Timeout});
  cases.push_back({{.url = fake.url("/big"), .max_body_bytes = 1000}, ErrorKind::Body});
  cases.push_back(
      {{.url = fake.url("/hang"), .cancelled = [] { return true; }}, ErrorKind::Cancelled});
  run_in(GetParam(), [&] {
    for (auto& c : cases) {
      auto r = client.send(c.req);
      ASSERT_FALSE(r) << c.req.url;
      EXPECT_EQ(r.error().kind, c.kind) << c.req.url << ": " << r.error().message;
      EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
    }
  });
}

// A reply that is not HTTP after the request went out: the server may have acted on it, so it
// is a failed attempt, not a request that could not be built (which callers never retry and
// read as "nothing was sent").
TEST_P(HttpIn, AGarbledReplyAfterTheRequestLeftIsATransportFailure) {
  for (std::string_view garbage : {"garbage without a status line\r\n\r\n", "\x01\x02\x03"}) {
    RawServer fake([garbage](RawServer& srv, int fd) {
      if (srv.read_request(fd)) RawServer::send_text(fd, garbage);
    });
    Client client;
    run_in(GetParam(), [&] {
      auto r = client.send({.method = "POST", .url = fake.url(), .body = "{\"charge\":1}"});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().message;
      EXPECT_TRUE(r.error().request_sent);
      EXPECT_EQ(fake.requests, 1);
    });
  }
}

// Out of descriptors, libcurl only says it could not connect; the error says why.
TEST_P(HttpIn, ARequestWithoutADescriptorNamesTheCause) {
  RawServer fake([](RawServer& srv, int fd) {
    if (srv.read_request(fd))
      RawServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Client client;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::dup(0);  // the lowest free descriptor: the limit leaves none above it
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  std::optional<std::expected<Response, Error>> r;
  run_in(GetParam(), [&] {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    r = client.send({.url = fake.url()});
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind, ErrorKind::Connect);
  EXPECT_NE(r->error().message.find("Too many open files"), std::string::npos)
      << r->error().message;
}

TEST(Http, Encoding) {
  EXPECT_EQ(percent_encode("a b&c/d?e#f~-._"), "a%20b%26c%2Fd%3Fe%23f~-._");
  EXPECT_TRUE(header_value_ok("Bearer abc\tdef"));
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(header_value_ok("a\nb"));
}

// libcurl would send the second request again on a fresh connection, where this peer answers
// it: the caller would see a success and never know that the request had arrived twice.
TEST_P(HttpIn, ARequestIsNeverSentTwiceByTheClient) {
  RawServer fake = silent_second_request_server();
  Client client;
  run_in(GetParam(), [&] {
    for (const char* method : {"GET", "POST"}) {
      fake.requests = 0;
      std::optional<std::string> body;
      if (std::string_view(method) == "POST") body = "{\"charge\":1}";
      auto first = client.send({.method = method, .url = fake.url(), .body = body});
      ASSERT_TRUE(first) << first.error().message;
      EXPECT_EQ(first->body, "ok");
      auto second = client.send({.method = method, .url = fake.url(), .body = body});
      ASSERT_FALSE(second) << method << ": the request was sent again and answered";
      EXPECT_EQ(second.error().kind, ErrorKind::Connect) << second.error().message;
      EXPECT_FALSE(second.error().status);
      EXPECT_EQ(fake.requests, 2) << method;
    }
  });
}

// After a cancel nothing more reaches the handler: the piece it holds at that moment is the last.
TEST_P(HttpIn, NothingReachesTheHandlerAfterACancel) {
  FakeServer fake;
  Client client;
  run_in(GetParam(), [&] {
    std::atomic<bool> cancel{false};
    int pieces = 0, after_cancel = 0;
    std::thread canceller;
    veltrane::tasks::CancelToken none;
    auto r = client.send_streamed(
        {.url = fake.url("/stream"), .cancelled = [&] { return cancel.load(); }},
        {.on_data = [&](std::string_view) {
          if (cancel) ++after_cancel;
          if (++pieces == 1) {
            canceller = std::thread([&] {
              std::this_thread::sleep_for(100ms);
              cancel = true;
            });
            // a consumer that waits (for Python) while the reply keeps coming and the cancel comes
            veltrane::tasks::real_clock().sleep_for(400ms, none);
          }
          return true;
        }});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().message;
    EXPECT_EQ(after_cancel, 0) << pieces << " pieces in all";
  });
}

// A consumer slower than the stall limit is not a silent peer: the peer sent more meanwhile (or
// would have, had the transfer not waited for the consumer). Once on a waiting consumer (parked,
// as on Python's loop) and once on one that holds the thread.
TEST_P(HttpIn, ASlowConsumerIsNoStall) {
  FakeServer fake;
  Client client;
  run_in(GetParam(), [&] {
    for (bool holds_thread : {false, true}) {
      std::size_t bytes = 0;
      int pieces = 0;
      veltrane::tasks::CancelToken none;
      auto r = client.send_streamed({.url = fake.url("/burst"), .stall_timeout = 1000ms},
                                    {.on_data = [&](std::string_view p) {
                                      bytes += p.size();
                                      if (++pieces == 1) {
                                        if (holds_thread)
                                          std::this_thread::sleep_for(1500ms);
                                        else
                                          veltrane::tasks::real_clock().sleep_for(1500ms, none);
                                      }
                                      return true;
                                    }});
      ASSERT_TRUE(r) << holds_thread << ": " << r.error().message;
      EXPECT_EQ(bytes, std::size_t{1} + (1 << 20) + 10) << holds_thread;
    }
  });
}

// A peer that trickles is never silent for the stall limit, so only the overall limit ends the
// transfer: a time-out that names that limit, whether the trickle is the reply's head, its body
// or the reading of an upload, streamed or whole. The test setting shortens a request's limit.
TEST_P(HttpIn, ATricklingPeerEndsAtTheOverallLimitAsATimeOutThatSaysSo) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds GAP = 100ms, GIVE_UP = 8s;
  struct Case {
    const char* name;
    std::function<void(RawServer&, int)> peer;
    std::string method;
    std::size_t upload_bytes;
  };
  const std::vector<Case> cases = {
      {"head",
       [&](RawServer& srv, int fd) {
         if (srv.read_request(fd)) srv.trickle(fd, "HTTP/1.1 200 OK\r\nX-Slow: ", GAP, GIVE_UP);
       },
       "GET", 0},
      {"body",
       [&](RawServer& srv, int fd) {
         if (srv.read_request(fd))
           srv.trickle(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", GAP, GIVE_UP);
       },
       "GET", 0},
      {"upload",  // the peer reads the request at a crawl and never answers
       [&](RawServer& srv, int fd) {
         const auto end = Clock::now() + GIVE_UP;
         char buf[16 * 1024];
         while (!srv.stopping && Clock::now() < end) {
           std::this_thread::sleep_for(GAP / 2);
           if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
         }
       },
       "POST", std::size_t{32} << 20},
  };
  for (const auto& c : cases) {
    RawServer fake(c.peer);
    Client client;
    run_in(GetParam(), [&] {
      for (bool streamed : {false, true}) {
        Request req{.method = c.method, .url = fake.url() + "?key=secret"};
        if (c.upload_bytes) req.body = std::string(c.upload_bytes, 'u');
        req.total_timeout = 800ms;
        req.stall_timeout = 5s;
        const auto start = Clock::now();
        Error e;
        if (streamed) {
          auto r = client.send_streamed(req, {});
          ASSERT_FALSE(r) << c.name;
          e = r.error();
        } else {
          auto r = client.send(req);
          ASSERT_FALSE(r) << c.name;
          e = r.error();
        }
        const auto took = Clock::now() - start;
        EXPECT_EQ(e.kind, ErrorKind::Timeout) << c.name << ": " << e.message;
        EXPECT_EQ(e.message, "timed out: the transfer did not end within its time limit of 800 ms")
            << c.name;
        EXPECT_GE(took, 790ms) << c.name;  // libcurl counts in whole milliseconds
        EXPECT_LT(took, 5s) << c.name << ": neither the stall limit nor the peer's end";
      }
    });
  }

  // The test setting shortens a limit a request has; a request without one keeps none.
  RawServer fake([&](RawServer& srv, int fd) {
    if (srv.read_request(fd))
      srv.trickle(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", GAP, 1500ms);
  });
  Client client;
  ASSERT_EQ(::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "300", 1), 0);
  run_in(GetParam(), [&] {
    auto limited = client.send({.url = fake.url(), .total_timeout = 60s, .stall_timeout = 5s});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message,
              "timed out: the transfer did not end within its time limit of 300 ms");
    auto unlimited = client.send({.url = fake.url(), .stall_timeout = 5s});
    ASSERT_FALSE(unlimited);
    EXPECT_EQ(unlimited.error().kind, ErrorKind::Body) << unlimited.error().message;
  });
  ::unsetenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS");
}

// A proxy from the environment never carries a request to a loopback peer (it would read the
// credentials of plain-http requests): the peer gets the request itself, the proxy nothing, for
// every spelling of loopback and each variable libcurl reads. Other hosts still go through it.
TEST_P(HttpIn, ALoopbackPeerIsNeverReachedThroughAProxyFromTheEnvironment) {
  FakeServer target;
  std::mutex heads_mu;
  std::vector<std::string> heads;  // the request lines the proxy was sent
  RawServer proxy([&](RawServer& srv, int fd) {
    std::string head;
    while (srv.read_request(fd, &head)) {
      {
        std::lock_guard lock(heads_mu);
        heads.push_back(head.substr(0, head.find("\r\n")));
      }
      RawServer::send_text(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const std::string port = std::to_string(target.port);
  Client client;
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    ASSERT_EQ(::setenv(variable, proxy.base().c_str(), 1), 0);
    run_in(GetParam(), [&] {
      for (const std::string& url :
           {"http://127.0.0.1:" + port + "/hello", "http://localhost:" + port + "/hello",
            "http://127.1:" + port + "/hello"}) {
        SCOPED_TRACE(url);
        auto r = client.send({.url = url, .headers = {{"X-Who", "direct"}}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hi direct");
      }
      // Nothing listens on ::1 here: the request fails on its own, and the proxy sees nothing.
      auto v6 = client.send({.url = "http://[::1]:" + port + "/hello"});
      EXPECT_FALSE(v6 && v6->status == 403);
    });
    {
      std::lock_guard lock(heads_mu);
      EXPECT_EQ(heads, std::vector<std::string>{});
    }
    // A host off the machine still goes through the proxy, which refuses the tunnel here (plain
    // http, which http_proxy alone covers, goes to loopback hosts only).
    if (std::string_view(variable) != "http_proxy") {
      run_in(GetParam(), [&] {
        auto away = client.send({.url = "https://veltrane.invalid/x", .connect_timeout = 5s});
        EXPECT_FALSE(away && away->status == 200);
      });
      std::lock_guard lock(heads_mu);
      EXPECT_EQ(heads, std::vector<std::string>{"CONNECT veltrane.invalid:443 HTTP/1.1"});
      heads.clear();
    }
    ::unsetenv(variable);
  }
}

// The pipeline makes a Client per call and runs each batch on a scheduler of its own; a run of
// calls must still reuse its connection instead of opening one per call.
TEST_P(HttpIn, SequentialCallsReuseTheirConnection) {
  FakeServer fake;
  for (int i = 0; i < 50; ++i) {
    Client client;
    run_in(GetParam(), [&] {
      auto r = client.send({.url = fake.url("/hello")});
      ASSERT_TRUE(r) << r.error().message;
    });
  }
  std::lock_guard lock(fake.peers_mu);
  EXPECT_LE(fake.peers.size(), 2u);
}

// A forked child never sends on the connections its parent keeps (it would read the parent's
// answers, and the parent the child's): it opens its own and keeps those, and the parent's
// requests still get their answers.
TEST_P(HttpIn, AForkedChildOpensConnectionsOfItsOwn) {
  FakeServer fake;
  auto peer = [&] {
    std::string port;
    run_in(GetParam(), [&] {
      Client client;
      auto r = client.send({.url = fake.url("/peer")});
      port = r ? r->body : "failed: " + r.error().message;
    });
    return port;
  };
  std::set<std::string> parents;
  for (int i = 0; i < 3; ++i) parents.insert(peer());
  for (int round = 0; round < 2; ++round) {
    auto child = veltrane::tasks::testing::in_forked_child(
        [&] {
          std::string first = peer();
          return first + " " + peer();
        },
        30s);
    ASSERT_TRUE(child) << "the child hung";
    const std::string first = child->substr(0, child->find(' '));
    EXPECT_EQ(first.find("failed"), std::string::npos) << *child;
    EXPECT_FALSE(parents.contains(first)) << "the child sent on its parent's connection " << first;
    EXPECT_EQ(*child, first + " " + first) << "the child keeps its own connection";
    const std::string again = peer();
    EXPECT_EQ(again.find("failed"), std::string::npos) << again;
    parents.insert(again);
  }
}

// Memory running out while a reply arrives fails that transfer alone, naming the cause, whether
// it ran out in libcurl's callback (a fiber's held bytes) or in the handler; a handler's own
// exception reaches its caller. The other transfers of the thread keep their replies, and
// nothing calls back into a transfer that is gone.
TEST(Http, RunningOutOfMemoryWhileReadingFailsThatTransferAlone) {
  FakeServer fake;
  Client client;
  const std::string oom = "out of memory while reading the reply";
  std::vector<std::function<std::string()>> jobs;
  jobs.push_back([&]() -> std::string {  // the held bytes cannot grow
    std::size_t bytes = 0;
    auto r = client.send_streamed({.url = fake.url("/huge")}, {.on_data = [&](std::string_view p) {
                                    bytes += p.size();
                                    return true;
                                  }});
    return r ? "answered" : r.error().message;
  });
  jobs.push_back([&]() -> std::string {  // the handler cannot grow the body
    auto r = client.send({.url = fake.url("/huge")});
    return r ? "answered" : r.error().message;
  });
  jobs.push_back([&]() -> std::string {
    return client.send_streamed({.url = fake.url("/hello")},
                                {.on_data = [](std::string_view) -> bool {
                                  throw std::runtime_error("handler broke");
                                }})
               ? "answered"
               : "failed";
  });
  for (int i = 0; i < 3; ++i)
    jobs.push_back([&]() -> std::string {
      auto r = client.send({.url = fake.url("/slow")});
      return r ? r->body : r.error().message;
    });
  RefuseLargeAllocations refuse(64 * 1024);
  auto out = veltrane::tasks::run_interleaved<std::string>(
      std::move(jobs), [](const std::string& cause) { return "job failed: " + cause; });
  EXPECT_EQ(out, (std::vector<std::string>{oom, oom, "job failed: handler broke", "done", "done",
                                           "done"}));

  // On a plain thread the handler runs inside libcurl's callback.
  auto r = client.send({.url = fake.url("/huge")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, oom);
  EXPECT_THROW(
      client.send_streamed({.url = fake.url("/huge")}, {.on_data = [](std::string_view) -> bool {
                             throw std::runtime_error("handler broke");
                           }}),
      std::runtime_error);
  auto after = client.send({.url = fake.url("/hello")});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hi ");
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpIn, ::testing::Values(Mode::Thread, Mode::Fiber),
                         [](const auto& info) {
                           return info.param == Mode::Thread ? "Thread" : "Fiber";
                         });

// Fibers of one thread have their transfers in flight together, each on its own connection.
TEST(Http, FibersOfOneThreadOverlapTheirRequests) {
  FakeServer fake;
  Client client;
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 6; ++i)
    jobs.push_back([&] {
      auto r = client.send({.url = fake.url("/slow")});
      return r && r->body == "done" ? 1 : 0;
    });
  auto ok =
      veltrane::tasks::run_interleaved<int>(std::move(jobs), [](const std::string&) { return 0; });
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 6);
  EXPECT_GE(fake.most_inflight, 4);  // the peer serves eight at once
}

TEST(ContentType, CharsetParameter) {
  struct Case {
    std::string_view value;
    std::optional<std::string> charset;
  };
  for (const auto& c : {
           Case{"text/plain; charset=iso-8859-1", "iso-8859-1"},
           Case{"text/plain;charset=UTF-16LE", "UTF-16LE"},
           Case{"text/plain ; CHARSET = latin1 ", "latin1"},
           Case{"text/plain; format=flowed; charset=\"koi8-r\"", "koi8-r"},
           Case{"text/plain; x=\"a;charset=no\"; charset=us-ascii", "us-ascii"},
           Case{"text/plain; charset=\"a\\\"b\"", "a\"b"},
           Case{"text/plain; flag; charset=big5", "big5"},
           Case{"text/plain; charset=", ""},
           Case{"text/plain; charset=\"unclosed", std::nullopt},
           Case{"text/plain", std::nullopt},
           Case{"text/plain; xcharset=big5", std::nullopt},
           Case{"", std::nullopt},
       })
    EXPECT_EQ(content_type_charset(c.value), c.charset) << c.value;
}

TEST(ContentType, BodyTextFollowsTheDeclaredCharset) {
  Response r;
  r.body = "caf\xe9";
  EXPECT_EQ(body_text(r), "caf\uFFFD");  // none declared: UTF-8
  r.headers = {{"content-type", "text/plain; charset=ISO-8859-1"}};
  EXPECT_EQ(body_text(r), "caf\u00e9");
  r.headers = {{"Content-Type", "text/plain; charset=unknown-set"}};
  EXPECT_EQ(body_text(r), "caf\uFFFD");
  r.headers = {{"Content-Type", "text/plain; charset=us-ascii"}};
  EXPECT_EQ(body_text(r), "caf\uFFFD");
  r.body = "";
  r.headers = {{"Content-Type", "text/plain; charset=utf-16"}};
  EXPECT_EQ(body_text(r), "");
}
