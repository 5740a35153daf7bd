/*
 * Drives signup and check_email against scripted peers on the loopback address and checks the
 * result, the requests sent, the waits between attempts, the tokens saved and the log records
 * written. A FakeProductApi or RawServer plays the service, and a Harness builds the SignInContext
 * that points at it, with a manual clock for the retry waits and a saver that stores tokens in
 * memory. The log behind records() is shared by the whole process, so a test that counts records
 * first takes a mark or clears the rows. The server and the harness must both outlive the calls
 * made through the context.
 */
#include "signin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <quennet/ingest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/raw_server.h"
#include "pelmora/tokens.h"
#include "test_helpers.h"

namespace veltrane::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::records;

// One scripted answer of the fake product API: a status and body, or silence past the
// attempt's time limit.
struct Step {
  int status = 200;
  std::string body;
  // The handler sleeps 1500 ms before it answers, five times the harness's attempt limit of 300
  // ms, so the client has given up by then and this status and body go unseen.
  bool hang = false;
};

// The script is consumed one step per request, in order of arrival, and each request is kept for
// later inspection. Handler threads and the test thread both reach script and received, so mu
// guards them.
struct FakeProductApi {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::deque<Step> script;
  std::vector<httplib::Request> received;

  explicit FakeProductApi(std::vector<Step> steps) : script(steps.begin(), steps.end()) {
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Once the script has run out this default stands: status 200 with no body. A request beyond
      // the script therefore gets an answer, and it is the request count that shows it.
      Step step;
      {
        // The lock covers only the bookkeeping and is released before the sleep below. Held
        // through a hang, it would block the next attempt's handler and a test's call to
        // requests().
        std::lock_guard lock(mu);
        // Recorded before any sleep, so an attempt that times out still counts.
        received.push_back(req);
        if (!script.empty()) {
          step = script.front();
          script.pop_front();
        }
      }
      if (step.hang) std::this_thread::sleep_for(1500ms);
      res.status = step.status;
      res.set_content(step.body, "application/json");
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns
    // and base() can be used at once.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop() that comes before the loop runs would be lost, and the join would never end.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeProductApi() {
    // The listening thread returns only after the stop, so the join has to come second.
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::size_t requests() {
    std::lock_guard lock(mu);
    return received.size();
  }
  // The index counts from zero in order of arrival. An index past the last request, or a body that
  // is not JSON, throws and fails the test.
  json body(std::size_t i) {
    std::lock_guard lock(mu);
    return json::parse(received.at(i).body);
  }
};

std::vector<Step> repeat(Step step, int n) { return std::vector<Step>(n, step); }

// A peer that reads each whole request and closes without a byte of reply: the server may have
// acted on the request ("Empty reply from server").
using veltrane::http::testing::RawServer;
RawServer closes_after_the_request() {
  return RawServer([](RawServer& srv, int fd) { srv.read_request(fd); });
}

// The context made here keeps a pointer to the clock, and its saver captures this, so a Harness
// must not be moved or destroyed while a context from it is in use.
struct Harness {
  Harness() { records(); }
  tasks::ManualClock clock;
  std::vector<std::pair<std::string, std::string>> saved;
  std::optional<std::string> save_error;
  SignInContext context(const FakeProductApi& api) { return context(api.base()); }
  SignInContext context(std::string api_base) {
    SignInContext c;
    c.api_base = std::move(api_base);
    c.machine_id = "mid";
    c.hostname = "host";
    c.app_version = "0.1.624";
    c.transport.client = http::make_client();
    c.transport.clock = &clock;
    // Real time, unlike the waits between attempts. The trickling test expects this number in its
    // error text, and a hanging Step must sleep longer than it.
    c.transport.attempt_timeout = 300ms;
    c.save_tokens = [this](std::string_view a,
                           std::string_view r) -> std::expected<void, std::string> {
      // Read at the time of the save, not when the context is built, so a test may set save_error
      // after calling context().
      if (save_error) return std::unexpected(*save_error);
      saved.emplace_back(a, r);
      return {};
    };
    return c;
  }
};

std::vector<tasks::Millis> delays(std::initializer_list<int> ms) {
  std::vector<tasks::Millis> out;
  for (int m : ms) out.emplace_back(m);
  return out;
}

// Five waits separate six attempts: 500, 1500, 3000, 5000 and 8000 ms, 18 seconds in all, which go
// to the manual clock. The sixth failure has no wait after it and becomes the result.
TEST(SignInRetry, SixServiceFailuresWaitTheWholeTableThenGiveUp) {
  const std::size_t mark = records().mark();  // earlier tests' retries and failures are theirs
  FakeProductApi api(repeat({503, "busy"}, 6));
  Harness h;
  auto result = signup(h.context(api), {{"email", "a@b.c"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (AuthCommandError{AuthErrorKind::ServiceUnavailable, 503, "HTTP 503"}));
  EXPECT_EQ(api.requests(), 6u);
  EXPECT_EQ(h.clock.sleeps(), delays({500, 1500, 3000, 5000, 8000}));
  auto warns = records().with_message("[auth] retrying request", mark);
  ASSERT_EQ(warns.size(), 5u);
  // The attempt field counts from 1 and names the attempt that just failed, so the five records
  // carry 1 to 5. The sixth failure is logged as a failed request instead.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(warns[i]["fields"]["attempt"], i + 1);
    EXPECT_EQ(warns[i]["fields"]["status"], 503);
    EXPECT_EQ(warns[i]["fields"]["kind"], "service_unavailable");
    EXPECT_EQ(warns[i]["lvl"], "W");
  }
  auto failed = records().with_message("[auth] request failed", mark);
  ASSERT_EQ(failed.size(), 1u);
  // The whole field set is compared, so an added field fails here too. The body "busy" appears
  // only as its size, 4 bytes.
  EXPECT_EQ(failed[0]["fields"], (json{{"action", "signup"},
                                       {"status", 503},
                                       {"kind", "service_unavailable"},
                                       {"body", "<4 bytes>"}}));
  EXPECT_TRUE(h.saved.empty());
}

// Each case plays its script from the start on a new server. With 429 then 200, one wait of 500 ms
// and two requests end in success; a 403 ends the call after one request with no wait.
TEST(SignInRetry, OutcomesByStatusAndTransport) {
  const std::string ok_reply = R"({"access_token":"A","refresh_token":"R"})";
  struct Case {
    std::vector<Step> script;
    std::optional<AuthCommandError> error;  // nothing: success
    std::vector<tasks::Millis> waits;
    std::size_t requests;
  } cases[] = {
      {{{429, ""}, {200, ok_reply}}, std::nullopt, delays({500}), 2},
      {{{403, "no"}}, AuthCommandError{AuthErrorKind::Forbidden, 403, "HTTP 403"}, {}, 1},
      {{{422, "bad"}}, AuthCommandError{AuthErrorKind::InvalidInput, 422, "HTTP 422"}, {}, 1},
      {{{401, ""}}, AuthCommandError{AuthErrorKind::Unexpected, 401, "HTTP 401"}, {}, 1},
      {{{404, ""}}, AuthCommandError{AuthErrorKind::Unexpected, 404, "HTTP 404"}, {}, 1},
      {{{408, ""}, {200, ok_reply}}, std::nullopt, delays({500}), 2},
      // A time-out and the failing statuses share one retry counter.
      {{{200, "", true}, {502, ""}, {502, ""}, {502, ""}, {502, ""}, {502, ""}},
       AuthCommandError{AuthErrorKind::ServiceUnavailable, 502, "HTTP 502"},
       delays({500, 1500, 3000, 5000, 8000}),
       6},
  };
  for (const auto& c : cases) {
    FakeProductApi api(c.script);
    Harness h;
    auto result = signup(h.context(api), {{"email", "a@b.c"}});
    if (c.error) {
      ASSERT_FALSE(result) << c.error->message;
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      // A successful signup hands back JSON null; the tokens go to the saver and not to the
      // caller.
      EXPECT_EQ(*result, nullptr);
      EXPECT_EQ(h.saved, (decltype(h.saved){{"A", "R"}}));
    }
    EXPECT_EQ(h.clock.sleeps(), c.waits) << c.script.front().status;
    EXPECT_EQ(api.requests(), c.requests) << c.script.front().status;
  }
}

TEST(SignInRetry, TimeOutsAndRefusedConnectionsAreNetworkUnavailable) {
  {
    FakeProductApi api(repeat({200, "", true}, 6));
    Harness h;
    auto result = signup(h.context(api), {{"email", "a@b.c"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthErrorKind::NetworkUnavailable);
    // No HTTP reply arrived, so there is no status to report, and the message has to carry the
    // reason.
    EXPECT_EQ(result.error().status, std::nullopt);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_EQ(api.requests(), 6u);
  }
  // This server only satisfies context(); its address is replaced below by a port where nothing
  // listens.
  FakeProductApi unused({});
  Harness h;
  SignInContext c = h.context(unused);
  c.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto result = check_email(c, {{"email", "a@b.c"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AuthErrorKind::NetworkUnavailable);
  // Five waits mean six attempts: a refused connection is retried as often as a time-out.
  EXPECT_EQ(h.clock.sleeps().size(), 5u);
  // No mark is used, so earlier failures may be in the list too; the last one belongs to this
  // call.
  auto last = records().with_message("[auth] request failed").back();
  EXPECT_EQ(last["fields"]["kind"], "network_unavailable");
  EXPECT_TRUE(last["fields"].contains("error"));
}

// A product API that trickles its reply, never silent for a stall, still ends each attempt at
// the per-attempt limit: a time-out that says so, retried as the table says.
TEST(SignInRetry, ATricklingReplyTimesOutAtTheAttemptLimit) {
  // The first head stops inside a header line, the second after one byte of a body announced as
  // 1000, so the limit is checked in both phases of a reply.
  for (std::string_view head :
       {"HTTP/1.1 200 OK\r\nX-Slow: ", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{"}) {
    RawServer peer([head](RawServer& srv, int fd) {
      if (srv.read_request(fd)) srv.trickle(fd, head, 50ms, 5s);
    });
    Harness h;
    auto result = signup(h.context(peer.base()), {{"email", "a@b.c"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthErrorKind::NetworkUnavailable) << head;
    EXPECT_EQ(result.error().message,
              "timed out: the transfer did not end within its time limit of 300 ms");
    EXPECT_EQ(peer.requests, 6);
  }
}

void forget_records() {
  std::lock_guard lock(records().mu);
  records().rows.clear();
}

TEST(SignInRetry, AReplyThatNeverComesAfterTheSendIsNotSentAgain) {
  // The last check searches the log without a mark, so retry records of earlier tests must be gone
  // first.
  forget_records();
  RawServer peer = closes_after_the_request();
  Harness h;
  auto result = signup(h.context(peer.base()), {{"email", "a@b.c"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(peer.requests, 1);
  EXPECT_TRUE(h.clock.sleeps().empty());
  EXPECT_EQ(result.error().kind, AuthErrorKind::Unexpected);
  EXPECT_EQ(result.error().status, std::nullopt);
  EXPECT_TRUE(records().with_message("[auth] retrying request").empty());
}

// Replies cut inside a token, or echoing one in an error page, leave no trace of it in a record
// or in what the page is told.
TEST(SignInReplies, NoRecordOrPageMessageQuotesAReplyBody) {
  struct Case {
    Step reply;
    // Offsets count from zero. In the first reply the key and colon take 16 bytes, the opening
    // quote one and the cut token 18, so parsing fails at 35, the end of the input. In the fourth,
    // 16 is where 1e999 begins.
    std::string message;
  } cases[] = {
      {{200, R"({"access_token":"eyJtok-secret-part)"},
       "Response parse failed: invalid JSON at byte 35"},
      {{200, R"({"access_token":"tok-secret","refresh_token":"R"} tok-secret)"},
       "Response parse failed: invalid JSON at byte 51"},
      {{200, R"({"access_token":{"tok-secret":1,"tok-secret":2},"refresh_token":"R"})"},
       "Response parse failed: duplicate key at byte 43"},
      {{200, R"({"access_token":1e999,"refresh_token":"tok-secret"})"},
       "Response parse failed: number out of range at byte 16"},
      {{401, R"({"detail":"bad token tok-secret"})"}, "HTTP 401"},
  };
  for (const auto& c : cases) {
    forget_records();
    FakeProductApi api({c.reply});
    Harness h;
    auto result = signup(h.context(api), {{"email", "a@b.c"}});
    ASSERT_FALSE(result) << c.reply.body;
    EXPECT_EQ(result.error().message, c.message) << c.reply.body;
    // Taken after signup has returned, since the rows are walked directly here and not through
    // with_message.
    std::lock_guard lock(records().mu);
    // Without this the loop below would pass on an empty log and prove nothing.
    EXPECT_FALSE(records().rows.empty());
    for (const auto& r : records().rows)
      EXPECT_EQ(r.dump().find("tok-secret"), std::string::npos) << r.dump();
  }
}

TEST(SignInReplies, UndecodableSuccessRepliesFailWithoutRetry) {
  struct Case {
    std::string body;
    std::string why;
  } cases[] = {
      {R"({"access_token":"A"})", "missing field `refresh_token`"},
      {R"({"access_token":"A","refresh_token":7})", "expected a string"},
      {R"({"access_token":"A","access_token":"B","refresh_token":"R"})", "duplicate"},
      {R"(not json)", ""},
      {R"(["A","R"])", ""},
  };
  for (const auto& c : cases) {
    FakeProductApi api({{200, c.body}});
    Harness h;
    auto result = signup(h.context(api), {{"email", "a@b.c"}});
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind, AuthErrorKind::Unexpected);
    // The status stays 200 although the call failed: the service did answer, and only the decoding
    // went wrong.
    EXPECT_EQ(result.error().status, 200);
    EXPECT_TRUE(result.error().message.starts_with("Response parse failed: ")) << c.body;
    EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    // The service has already acted on the request, so a reply that cannot be read must not cause
    // a second signup.
    EXPECT_EQ(api.requests(), 1u);
    EXPECT_TRUE(h.saved.empty());
  }
  // Keys the record does not name may repeat; only named ones may not.
  FakeProductApi api({{200, R"({"x":1,"x":2,"access_token":"A","refresh_token":"R"})"}});
  Harness h;
  EXPECT_TRUE(signup(h.context(api), {{"email", "a@b.c"}}));
}

TEST(SignInReplies, AnOversizedReplyIsRefusedNotRead) {
  FakeProductApi api({{200, std::string(8 * 1024 * 1024, 'x')}, {500, std::string(8 << 20, 'y')}});
  Harness h;
  auto c = h.context(api);
  auto result = signup(c, {{"email", "a@b.c"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 200);
  EXPECT_TRUE(result.error().message.starts_with("Response parse failed: "));
  // A failed reply that is too large counts as empty; the status still decides.
  FakeProductApi api2({{500, std::string(8 << 20, 'y')}, {403, ""}});
  // The 500 is retried despite its unread body, and the 403 that follows ends the call, so the
  // result shows the second status.
  auto result2 = signup(h.context(api2), {{"email", "a@b.c"}});
  ASSERT_FALSE(result2);
  EXPECT_EQ(result2.error(), (AuthCommandError{AuthErrorKind::Forbidden, 403, "HTTP 403"}));
}

TEST(SignInCommands, RequestBodiesCarryTheArgumentsAsTheRulesSay) {
  FakeProductApi api({{200, R"({"access_token":"A","refresh_token":"R"})"},
                      {200, R"({"is_new_user":true,"requires_authentication":false})"}});
  Harness h;
  auto c = h.context(api);
  // signup sends the address exactly as given, outer blanks and capitals included, and sends
  // absent optional arguments as null.
  ASSERT_TRUE(signup(c, {{"email", " Ana@X "}}));
  // Both sides are parsed into a type that sorts its keys, so the order written here does not
  // matter, only the set of keys and their values.
  EXPECT_EQ(api.body(0).dump(), json::parse(R"({"email":" Ana@X ","name":null,"role":null,
    "role_detail":null,"machine_id":"mid","os":"linux","hostname":"host","app_version":"0.1.624"})")
                                    .dump());
  // check_email trims and lower-cases by Unicode rules: the em space and the tab go, and À becomes
  // à, which an ASCII-only conversion would leave alone.
  auto reply = check_email(c, {{"email", "\u2003 ÀNA@EXAMPLE.Test\t"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(api.body(1)["email"], "àna@example.test");
  // Here the order of the keys does matter, since the reply is compared as text. Fields the
  // service left out come back as null.
  EXPECT_EQ(reply->dump(),
            R"({"is_new_user":true,"requires_authentication":false,"email_request_id":null,)"
            R"("access_token":null,"refresh_token":null,"auth_reason":null})");
  EXPECT_EQ(h.saved.size(), 1u);  // only signup's tokens
}

TEST(SignInCommands, CheckEmailSavesOnlyABothTokenReply) {
  FakeProductApi api({{200, R"({"is_new_user":false,"requires_authentication":true,
                                "access_token":"A"})"},
                      {200, R"({"is_new_user":false,"requires_authentication":true,
                                "access_token":"A","refresh_token":"R","auth_reason":"x"})"}});
  Harness h;
  auto c = h.context(api);
  auto one = check_email(c, {{"email", "a@b.c"}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["refresh_token"], nullptr);
  // One token alone is passed on to the caller but not stored, because the saver takes the pair.
  EXPECT_TRUE(h.saved.empty());
  auto both = check_email(c, {{"email", "a@b.c"}});
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["access_token"], "A");
  EXPECT_EQ(h.saved, (decltype(h.saved){{"A", "R"}}));
}

TEST(SignInCommands, RefusalsBeforeAnyRequestAndFailedSaves) {
  FakeProductApi api({{200, R"({"access_token":"A","refresh_token":"R"})"}});
  Harness h;
  const std::size_t mark = records().mark();
  auto c = h.context(api);
  // A no-break space and a line break trim to nothing, so the address counts as missing.
  auto empty = check_email(c, {{"email", " \u00a0\n"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_json().dump(),
            R"({"kind":"invalid_input","status":null,"message":"Email is required"})");
  // The refusal used up no scripted step, so the token reply is still there for the signup below.
  EXPECT_EQ(api.requests(), 0u);

  h.save_error = "Permission denied (os error 13)";
  auto failed = signup(c, {{"email", "a@b.c"}});
  ASSERT_FALSE(failed);
  // No status is given although the service answered 200: the failure is a local one, and the
  // saver's text is appended to the message.
  EXPECT_EQ(failed.error(),
            (AuthCommandError{AuthErrorKind::Unexpected, std::nullopt,
                              "Token save failed: Permission denied (os error 13)"}));
  auto logged = records().with_message("[auth] token save failed", mark);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["fields"],
            (json{{"action", "signup"}, {"error", "Permission denied (os error 13)"}}));
}

TEST(SignInCommands, TheProcessStoreWritesAPrivateTokenFile) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("signin-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  pelmora::TokenStore store(dir.string());
  FakeProductApi api({{200, R"({"access_token":"A","refresh_token":"R"})"}});
  Harness h;
  auto c = h.context(api);
  // Replaces the harness's in-memory saver with the real store, so this test goes through to the
  // file system.
  c.save_tokens = [&](std::string_view a, std::string_view r) { return store.save(a, r, {}); };
  ASSERT_TRUE(signup(c, {{"email", "a@b.c"}}));
  struct stat st{};
  ASSERT_EQ(::stat(store.file_path().c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.reload_from_disk()->refresh_token, "R");
  std::filesystem::remove_all(dir);
}

// The limit is 512 characters, and the dots come on top of it: 600 letters give 512 letters and
// "...", 515 in all, while exactly 512 stay as they are.
TEST(SignInRetry, BodyExcerptCountsCharacters) {
  EXPECT_EQ(body_excerpt(""), "");
  EXPECT_EQ(body_excerpt(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(body_excerpt(std::string(600, 'a')), std::string(512, 'a') + "...");
  std::string wide;
  // Each é takes two bytes, so 512 of them are 1024 bytes and still pass uncut. One more letter
  // makes 513 characters, and the cut falls between whole characters.
  for (int i = 0; i < 512; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(body_excerpt(wide), wide);
  EXPECT_EQ(body_excerpt(wide + "x"), wide + "...");
}

}  // namespace
}  // namespace veltrane::desktop
