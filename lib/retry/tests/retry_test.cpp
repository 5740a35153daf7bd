#include "retry/retry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <future>
#include <string>
#include <vector>

using namespace veltrane;
using namespace std::chrono_literals;
using retry::Retry;
using retry::RetryConfig;
using retry::Schedule;
using tasks::CancelToken;
using tasks::ManualClock;
using tasks::Millis;

namespace {

// Fails with the scripted errors in turn (an empty text is a success), recording each call.
struct Script {
  std::vector<std::string> outcomes;
  std::vector<std::uint32_t> numbers;
  std::expected<int, std::string> operator()(std::uint32_t number) {
    numbers.push_back(number);
    const auto& o = outcomes[std::min<std::size_t>(numbers.size() - 1, outcomes.size() - 1)];
    if (o.empty()) return static_cast<int>(number);
    return std::unexpected(o);
  }
};

auto always = [](const std::string&) { return true; };

}  // namespace

TEST(RetryDelays, GrowingSeriesTruncatesAndSaturates) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    RetryConfig config;
    std::uint32_t n;
    std::uint64_t want;
  };
  for (const auto& c : {
           Case{{1000, 2.0, 5}, 0, 1000}, Case{{1000, 2.0, 5}, 3, 8000},
           Case{{500, 2.0, 20}, 18, 131'072'000}, Case{{100, 1.5, 5}, 3, 300},  // 3.375 cut to 3
           Case{{100, -2.0, 5}, 1, 0},  // a negative power gives no wait
           Case{{100, std::nan(""), 5}, 1, 0},
           Case{{100, 2.0, 5}, 64, most},      // the power alone is beyond 64 bits
           Case{{most / 2, 4.0, 5}, 1, most},  // the product is beyond 64 bits
       }) {
    EXPECT_EQ(retry::delay_ms(c.config, c.n), c.want) << c.config.factor << "^" << c.n;
  }
}

TEST(RetryLoop, WaitsTheGrowingSeriesAndReportsEachRetry) {
  ManualClock clock;
  Script script{{"busy", "busy", "busy", ""}};
  std::vector<std::uint64_t> reported;
  auto r = retry::with_retry(RetryConfig{1000, 2.0, 5}, clock, CancelToken(), script, always,
                             [&](const Retry& e, const std::string& error) {
                               EXPECT_EQ(e.max_attempts, 5u);
                               EXPECT_EQ(error, "busy");
                               EXPECT_EQ(e.attempt, reported.size() + 1);
                               reported.push_back(e.delay_ms);
                             });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);  // the attempt number reached the fourth attempt
  EXPECT_EQ(script.numbers, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(clock.sleeps(), (std::vector<Millis>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1000, 2000, 4000}));
}

TEST(RetryLoop, EndsOnTheLastAttemptOrAFailureThatIsNotRetryable) {
  struct Case {
    std::vector<std::string> outcomes;
    std::uint32_t max_attempts;
    std::size_t calls;
    std::string error;
  };
  for (const auto& c : {
           Case{{"busy"}, 3, 3, "busy"},                // spent: the last error, no wait after it
           Case{{"busy", "fatal", ""}, 5, 2, "fatal"},  // not retryable: returned at once
           Case{{"busy"}, 1, 1, "busy"},                // a single attempt never waits
       }) {
    ManualClock clock;
    Script script{c.outcomes};
    int retries = 0;
    auto r = retry::with_retry(
        RetryConfig{10, 2.0, c.max_attempts}, clock, CancelToken(), script,
        [](const std::string& e) { return e != "fatal"; },
        [&](const Retry&, const std::string&) { ++retries; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(script.numbers.size(), c.calls);
    EXPECT_EQ(clock.sleeps().size(), c.calls - 1);
    EXPECT_EQ(retries, static_cast<int>(c.calls - 1));
  }
}

TEST(RetryLoop, FixedTableGivesOneMoreAttemptThanWaits) {
  const Schedule table = Schedule::table({500, 1500, 3000, 5000, 8000});
  EXPECT_EQ(table.max_attempts(), 6u);
  ManualClock clock;
  Script script{{"HTTP 503"}};
  auto r = retry::with_retry(table, clock, CancelToken(), script, always,
                             [](const Retry&, const std::string&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(script.numbers.size(), 6u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Millis>{500ms, 1500ms, 3000ms, 5000ms, 8000ms}));

  // A table with no waits is one attempt, as a plain call would be.
  Script once{{"HTTP 503"}};
  ManualClock idle;
  EXPECT_FALSE(retry::with_retry(Schedule::table({}), idle, CancelToken(), once, always,
                                 [](const Retry&, const std::string&) {}));
  EXPECT_EQ(once.numbers.size(), 1u);
  EXPECT_TRUE(idle.sleeps().empty());
}

TEST(RetryLoop, CancelStopsBeforeTheNextAttempt) {
  // Cancelled before the first wait: the failure is returned, nothing is waited or reported.
  {
    ManualClock clock;
    CancelToken cancel;
    cancel.cancel();
    Script script{{"busy"}};
    int retries = 0;
    auto r = retry::with_retry(RetryConfig{10, 2.0, 5}, clock, cancel, script, always,
                               [&](const Retry&, const std::string&) { ++retries; });
    ASSERT_FALSE(r);
    EXPECT_EQ(script.numbers.size(), 1u);
    EXPECT_EQ(retries, 0);
    EXPECT_TRUE(clock.sleeps().empty());
  }
  // Cancelled during a long real wait: the sleeper wakes and no further attempt starts.
  {
    CancelToken cancel;
    std::promise<void> waiting;
    Script script{{"busy"}};
    auto loop = std::async(std::launch::async, [&] {
      return retry::with_retry(RetryConfig{3'600'000, 2.0, 5}, tasks::real_clock(), cancel, script,
                               always,
                               [&](const Retry&, const std::string&) { waiting.set_value(); });
    });
    waiting.get_future().wait();
    cancel.cancel();
    ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
    auto r = loop.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "busy");
    EXPECT_EQ(script.numbers.size(), 1u);
  }
}
