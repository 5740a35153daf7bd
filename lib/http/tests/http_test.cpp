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
#include <thread>

#include "http/raw_server.h"
#include "tasks/tasks.h"

using namespace veltrane::http;
using namespace std::chrono_literals;

namespace {

// A loopback server on a random port, stopped by the destructor.
struct FakeServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<int> inflight{0}, most_inflight{0};
  FakeServer() {
    server.Get("/hello", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content("hi " + r.get_header_value("X-Who"), "text/plain");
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
  EXPECT_EQ(redact_url("https://h/p/q:x?key=1#f"), "https://h/p/q:x");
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
