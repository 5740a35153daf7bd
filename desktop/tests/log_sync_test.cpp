// The log-sync thread against a fake product API token endpoint, in virtual time.
#include "log_sync.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "mirefold/auth_token.h"

using namespace veltrane;
namespace ls = veltrane::desktop::log_sync;
using Kind = mirefold::MirefoldLogSinkEvent::Kind;

namespace {

// GET /mirefold-token answered from a script of (status, body); the last entry repeats.
class TokenApi {
 public:
  // The handler runs on the server's threads, so script_ and auths_ are touched under the mutex.
  // The script needs at least one entry, since front is read without a check.
  explicit TokenApi(std::deque<std::pair<int, std::string>> script) : script_(std::move(script)) {
    server_.Get("/mirefold-token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auths_.push_back(req.get_header_value("Authorization"));
      auto [status, body] = script_.front();
      if (script_.size() > 1) script_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The port is known once bound, before the thread starts; the constructor returns only when
    // the server is running, so a test can send its first request at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenApi() {
    // Stopping comes first because the thread ends only when listen_after_bind returns.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, as a request could still be adding to the list.
  std::vector<std::string> auths() const {
    std::lock_guard lock(mutex_);
    return auths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<std::pair<int, std::string>> script_;
  std::vector<std::string> auths_;
};

TEST(LogSync, TokenReplyForms) {
  struct Case {
    std::string body;
    std::optional<std::string> token;
  };
  // A token of blanks alone counts as none, yet " abc " keeps its blanks at this stage. A repeated
  // token key is refused, where many JSON parsers would quietly keep the last value.
  for (const auto& c : std::vector<Case>{
           {R"({"token":"abc"})", "abc"},
           {R"({"token":" abc ","other":1})", " abc "},
           {R"({"token":"   "})", std::nullopt},
           {R"({"other":"abc"})", std::nullopt},
           {R"({"token":"a","token":"b"})", std::nullopt},
           {R"({"token":5})", std::nullopt},
           {R"(["token"])", std::nullopt},
           {"not json", std::nullopt},
       }) {
    EXPECT_EQ(ls::detail::token_from_reply(c.body), c.token) << c.body;
  }
}

TEST(LogSync, RetriesWithGrowingWaitsThenStartsTheSink) {
  // Seven answers that yield no token come before the good one: two error statuses, a blank token,
  // a repeated key, a missing key and two bodies that are not JSON. Each must lead to another
  // attempt, whatever the kind of failure.
  TokenApi api({{500, ""},
                {401, ""},
                {200, R"({"token":"   "})"},
                {200, R"({"token":"a","token":"b"})"},
                {200, R"({})"},
                {200, "garbage"},
                {200, "x"},
                {200, R"({"token":" sync-token\n","more":true})"}});
  tasks::ManualClock clock;
  // The two slashes at the end of the address must not reach the request path, or the server's
  // route would not match and no token would come.
  ASSERT_TRUE(ls::detail::run_log_sync(api.url() + "//", "bearer-key", "http://127.0.0.1:9", clock,
                                       tasks::CancelToken()));
  // Each failure adds one wait, which doubles from 500 ms. The seventh would be 32000 ms and is
  // held at 30000. The manual clock records the waits, so the test does not spend that minute.
  EXPECT_EQ(clock.sleeps(),
            (std::vector<tasks::Millis>{
                tasks::Millis(500), tasks::Millis(1000), tasks::Millis(2000), tasks::Millis(4000),
                tasks::Millis(8000), tasks::Millis(16000), tasks::Millis(30000)}));
  const auto auths = api.auths();
  ASSERT_EQ(auths.size(), 8u);
  EXPECT_EQ(auths[0], "Bearer bearer-key");
  // The JSON escape \n and the leading blank around the token are gone here, so the trimming
  // happens between reading the reply and storing the token.
  EXPECT_EQ(mirefold::auth_token::token_value().value(), "sync-token");
  EXPECT_TRUE(mirefold::enabled());

  // A second run succeeds on its first attempt without waiting; the sink stays the first one.
  tasks::ManualClock again;
  // The last script entry repeats, so this run gets a good token on its first request.
  EXPECT_TRUE(ls::detail::run_log_sync(api.url(), "bearer-key", "http://127.0.0.1:9", again,
                                       tasks::CancelToken()));
  EXPECT_TRUE(again.sleeps().empty());
}

TEST(LogSync, CancelEndsTheWaits) {
  tasks::CancelToken cancel;
  // Cancelled before the run starts, the token must make it return false instead of trying the
  // address again and again.
  cancel.cancel();
  tasks::ManualClock clock;
  EXPECT_FALSE(
      ls::detail::run_log_sync("http://127.0.0.1:9", "k", "http://127.0.0.1:9", clock, cancel));
}

TEST(LogSync, EventLines) {
  using quennet::Level;
  struct Case {
    mirefold::MirefoldLogSinkEvent event;
    Level level;
    std::string message;
    quennet::ExtraMap extra;
  };
  const auto other = mirefold::SinkIssue::of(mirefold::SinkIssue::Kind::Other);
  const auto bad = mirefold::SinkIssue::bad_request(400);
  // The level depends on more than the kind of event: a failed dispatch is Warn in the first row
  // and Error in the second. The two dropped-row events share the fields limit and dropped, but
  // their limit is logged under different keys, queue_limit and pending_limit.
  for (const auto& c : std::vector<Case>{
           {{.kind = Kind::DispatchFailed, .issue = other, .retry = false},
            Level::Warn,
            "MireFold dispatch failed: Other",
            {{"issue", "Other"}, {"retry", false}}},
           {{.kind = Kind::DispatchFailed, .issue = bad, .retry = true},
            Level::Error,
            "MireFold dispatch failed: BadRequest(400)",
            {{"issue", "BadRequest(400)"}, {"retry", true}}},
           {{.kind = Kind::SinkStopped, .issue = bad},
            Level::Error,
            "MireFold sink stopped: BadRequest(400)",
            {{"issue", "BadRequest(400)"}}},
           {{.kind = Kind::SchemaUnavailable,
             .issue = mirefold::SinkIssue::of(mirefold::SinkIssue::Kind::NoSchema)},
            Level::Warn,
            "MireFold schema unavailable: NoSchema",
            {{"issue", "NoSchema"}}},
           // The cause rides beside the issue; the message stays the issue's name.
           {{.kind = Kind::DispatchFailed,
             .issue = mirefold::SinkIssue::of(mirefold::SinkIssue::Kind::ServiceUnreachable,
                                              "mirefold http: Couldn't connect to server"),
             .retry = true},
            Level::Error,
            "MireFold dispatch failed: ServiceUnreachable",
            {{"cause", "mirefold http: Couldn't connect to server"},
             {"issue", "ServiceUnreachable"},
             {"retry", true}}},
           {{.kind = Kind::QueueDropped, .limit = 4096, .dropped = 7},
            Level::Warn,
            "MireFold queue dropped rows (limit=4096, dropped=7)",
            {{"queue_limit", 4096}, {"dropped", 7}}},
           {{.kind = Kind::PendingDropped, .limit = 4096, .dropped = 2},
            Level::Warn,
            "MireFold pending dropped rows (limit=4096, dropped=2)",
            {{"pending_limit", 4096}, {"dropped", 2}}},
           {{.kind = Kind::EncodeFailed}, Level::Error, "MireFold batch encode failed", {}},
           {{.kind = Kind::ChannelClosed}, Level::Info, "MireFold sink channel closed", {}},
       }) {
    auto line = ls::event_line(c.event);
    EXPECT_EQ(line.level, c.level) << c.message;
    EXPECT_EQ(line.message, c.message);
    // Comparing the maps as JSON checks every key and value at once, so a surplus key, such as a
    // cause for an issue that has none, fails the case too.
    EXPECT_EQ(nlohmann::json(line.extra), nlohmann::json(c.extra)) << c.message;
  }
}

}  // namespace
