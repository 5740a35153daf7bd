// The sink: producer side, consumer task, breaker and the process-wide log sink.
#include "mirefold/arrow_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "arrow/array.h"
#include "mirefold/ingest.h"
#include "quennet/ingest.h"
#include "quennet/logger.h"
#include "sink_internal.h"
#include "sink_test_support.h"

using namespace veltrane;
using namespace sink_test;
using mirefold::ArrowSinkSettings;
using mirefold::RowEntry;
using Kind = mirefold::MirefoldLogSinkEvent::Kind;
using IssueKind = mirefold::SinkIssue::Kind;

namespace {

arrow::SchemaPtr msg_schema(bool nullable = false) {
  return arrow::schema({arrow::field("msg", arrow::utf8(), nullable)});
}

RowEntry row(std::string msg, std::uint8_t level = 2) {
  RowEntry r;
  r.columns.emplace("msg", std::move(msg));
  r.level = level;
  return r;
}

ArrowSinkSettings quick(Events& events) {
  ArrowSinkSettings s;
  s.name = "test";
  s.queue_capacity = 64;
  s.batch_rows = 4;
  s.flush_interval_ms = 0;
  s.retry_delay_ms = 20;
  s.hook = events.hook();
  return s;
}

mirefold::MirefoldRuntime runtime() { return mirefold::MirefoldRuntime::create().value(); }

// A schema source whose answer waits until the test releases it, so rows wait in the pending list.
struct HeldSchema {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mirefold::SchemaSource source() {
    return [released = released]() -> mirefold::SchemaResult {
      released.wait();
      return msg_schema();
    };
  }
};

mirefold::SinkHandle fixed_sink(Uploads& uploads, const ArrowSinkSettings& settings) {
  return mirefold::start_sink(runtime(), mirefold::arrow_link::fixed_schema_source(msg_schema()),
                              uploads.dispatch(), settings);
}

std::vector<std::string> messages(const Uploads& uploads) {
  std::lock_guard lock(uploads.mutex);
  std::vector<std::string> out;
  for (const auto& s : uploads.streams)
    for (const auto& b : s.batches) {
      for (std::int64_t i = 0; i < b->num_rows(); ++i)
        out.emplace_back(b->column(0)->string_value(i));
    }
  return out;
}

TEST(SinkHandle, LevelLimitFullQueueStopAndClosedChannel) {
  Events events;
  auto [handle, receiver] = mirefold::detail::sink_channel(2, 3, nullptr, events.hook());
  handle.push(row("level 3", 3));  // equal to the limit: queued
  handle.push(row("level 4", 4));  // above: dropped, no event
  handle.push(row("b"));
  handle.push(row("c"));  // queue of 2 is full: first refusal
  handle.push(row("d"));
  const auto drops = events.of(Kind::QueueDropped);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].limit, 2u);
  EXPECT_EQ(drops[0].dropped, 1u);
  EXPECT_EQ(drops[1].dropped, 2u);
  EXPECT_EQ(receiver.try_recv()->columns.at("msg"), "level 3");
  EXPECT_EQ(receiver.try_recv()->columns.at("msg"), "b");
  EXPECT_FALSE(receiver.try_recv());

  {
    auto gone = std::move(receiver);  // the task has ended
  }
  handle.push(row("late"));
  EXPECT_EQ(events.count(Kind::ChannelClosed), 1u);
  EXPECT_TRUE(handle.active());
}

TEST(SinkHandle, StoppedSinkDropsSilently) {
  Events events;
  auto [handle, receiver] = mirefold::detail::sink_channel(1, 4, nullptr, events.hook());
  mirefold::Breaker breaker(receiver.shared().stopped, 3);
  breaker.stop();
  EXPECT_FALSE(handle.active());
  for (int i = 0; i < 5; ++i) handle.push(row("x"));
  EXPECT_FALSE(receiver.try_recv());
  std::lock_guard lock(events.mutex);
  EXPECT_TRUE(events.list.empty());
}

TEST(Breaker, TripsAtThresholdAndSaturates) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  mirefold::Breaker breaker(flag, 3);
  EXPECT_FALSE(breaker.record_unreachable());
  EXPECT_FALSE(breaker.record_unreachable());
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(breaker.record_unreachable());
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(breaker.record_unreachable());

  mirefold::Breaker at_once(std::make_shared<std::atomic<bool>>(false), 0);
  EXPECT_TRUE(at_once.record_unreachable());
  for (int i = 0; i < 10; ++i) at_once.record_unreachable();
  EXPECT_EQ(at_once.failures(), 11u);  // counts on, never wraps (saturation is at 2^32-1)
}

TEST(SinkTask, PendingRowsThenLaterRowsInArrivalOrder) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.flush_interval_ms = 20;  // a timed-out wait is a pass that takes the schema too
  HeldSchema held;
  auto handle = mirefold::start_sink(runtime(), held.source(), uploads.dispatch(), settings);
  handle.push(row("p1"));
  handle.push(row("p2"));
  ASSERT_TRUE(eventually([&] { return handle.queued() == 0; }));
  held.release.set_value();
  // The fetch result is taken on the next pass; each pass is one more row.
  for (int i = 0; i < 6; ++i) handle.push(row("r" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return messages(uploads).size() >= 8; }));
  // Pending rows go out first, then the rows that came after them; nothing is lost or reordered.
  EXPECT_EQ(messages(uploads),
            (std::vector<std::string>{"p1", "p2", "r0", "r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(events.count(Kind::PendingDropped), 0u);
}

// A schema the process holds is known from the first row: no row waits for a pool thread to
// report it, so a row pushed just before the last handle goes is still sent (pending rows would
// not be) and a burst at start never overflows the pending list.
TEST(SinkTask, FixedSchemaIsKnownFromTheFirstRow) {
  for (int round = 0; round < 20; ++round) {
    Events events;
    Uploads uploads;
    auto settings = quick(events);
    settings.batch_rows = 512;
    {
      auto handle = fixed_sink(uploads, settings);
      handle.push(row("first"));
    }
    ASSERT_TRUE(eventually([&] { return events.count(Kind::ChannelClosed) == 1; }));
    ASSERT_EQ(messages(uploads), (std::vector<std::string>{"first"})) << "round " << round;
    EXPECT_EQ(events.count(Kind::PendingDropped), 0u);
  }
}

TEST(SinkTask, FlushesByAgeWhenRowsStop) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.batch_rows = 1000;
  settings.flush_interval_ms = 200;
  auto handle = fixed_sink(uploads, settings);
  for (const char* m : {"a", "b", "c", "d"}) handle.push(row(m));
  // No more rows come, so the wait times out and the batch goes out about 200 ms after it began.
  ASSERT_TRUE(eventually([&] { return uploads.call_count() >= 1; }));
  EXPECT_EQ(messages(uploads), (std::vector<std::string>{"a", "b", "c", "d"}));
}

struct OutcomeCase {
  const char* name;
  std::vector<mirefold::DispatchResult> script;
  std::size_t failed_events;
  bool stops;
  std::optional<SinkIssue> stop_issue;
  std::size_t dispatch_calls;  // for the first batch
};

class SinkOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SinkOutcomes, BreakerAndResendFollowTheOutcome) {
  const OutcomeCase& c = GetParam();
  Events events;
  Uploads uploads;
  uploads.script = c.script;
  auto settings = quick(events);
  settings.batch_rows = 1;
  auto handle = fixed_sink(uploads, settings);
  // Rows until the scripted outcomes are used up or the sink stops.
  for (int i = 0; i < 200 && handle.active() && uploads.call_count() < c.dispatch_calls; ++i) {
    handle.push(row("m" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(eventually([&] { return uploads.call_count() >= c.dispatch_calls; }));
  ASSERT_TRUE(eventually([&] { return events.count(Kind::DispatchFailed) >= c.failed_events; }));
  EXPECT_EQ(events.count(Kind::DispatchFailed), c.failed_events) << c.name;
  if (c.stops) {
    ASSERT_TRUE(eventually([&] { return !handle.active(); }));
    auto stopped = events.of(Kind::SinkStopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].issue, *c.stop_issue);
    const auto calls = uploads.call_count();
    // A stopped sink drops the row in push itself: it never joins the queue an upload takes.
    const auto waiting = handle.queued();
    handle.push(row("after stop"));
    EXPECT_LE(handle.queued(), waiting);
    EXPECT_EQ(uploads.call_count(), calls);
  } else {
    EXPECT_TRUE(handle.active()) << c.name;
    EXPECT_EQ(events.count(Kind::SinkStopped), 0u);
  }
}

mirefold::DispatchResult fail(SinkIssue issue) { return std::unexpected(issue); }
const SinkIssue UNREACHABLE = SinkIssue::of(IssueKind::ServiceUnreachable);
const SinkIssue OTHER = SinkIssue::of(IssueKind::Other);

INSTANTIATE_TEST_SUITE_P(
    Table, SinkOutcomes,
    ::testing::Values(
        OutcomeCase{"three unreachable stop",
                    {fail(UNREACHABLE), fail(UNREACHABLE), fail(UNREACHABLE)},
                    3,
                    true,
                    UNREACHABLE,
                    3},
        OutcomeCase{
            "a success resets the count",
            {fail(UNREACHABLE), fail(UNREACHABLE), {}, fail(UNREACHABLE), fail(UNREACHABLE)},
            4,
            false,
            std::nullopt,
            6},
        OutcomeCase{"bad request stops at once",
                    {fail(SinkIssue::bad_request(422))},
                    1,
                    true,
                    SinkIssue::bad_request(422),
                    1},
        OutcomeCase{"body too large only drops",
                    {fail(SinkIssue::of(IssueKind::BodyTooLarge))},
                    1,
                    false,
                    std::nullopt,
                    2},
        OutcomeCase{"other is resent once and then dropped",
                    {fail(OTHER), fail(OTHER)},
                    2,
                    false,
                    std::nullopt,
                    3},
        OutcomeCase{"other then bad request on the resend",
                    {fail(OTHER), fail(SinkIssue::bad_request(400))},
                    2,
                    true,
                    SinkIssue::bad_request(400),
                    2},
        OutcomeCase{"token invalid stops",
                    {fail(SinkIssue::of(IssueKind::TokenInvalid))},
                    1,
                    true,
                    SinkIssue::of(IssueKind::TokenInvalid),
                    1}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(SinkTask, ResendCarriesTheRetryFlagAndTheSameBytes) {
  Events events;
  Uploads uploads;
  uploads.script = {fail(OTHER), fail(OTHER)};
  auto settings = quick(events);
  settings.batch_rows = 1;
  auto handle = fixed_sink(uploads, settings);
  for (int i = 0; i < 50 && uploads.call_count() < 2; ++i) {
    handle.push(row("same"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return events.count(Kind::DispatchFailed) >= 2; }));
  auto failed = events.of(Kind::DispatchFailed);
  EXPECT_FALSE(failed[0].retry);
  EXPECT_TRUE(failed[1].retry);
  std::lock_guard lock(uploads.mutex);
  ASSERT_GE(uploads.streams.size(), 2u);
  EXPECT_TRUE(arrow::batches_equal(*uploads.streams[0].batches[0], *uploads.streams[1].batches[0]));
}

// A dispatch or schema source that throws is Other, with what it threw as the cause.
TEST(SinkTask, AThrowingCallbackIsOtherWithItsWords) {
  Events events;
  auto settings = quick(events);
  settings.batch_rows = 1;
  auto handle = mirefold::start_sink(
      runtime(), []() -> mirefold::SchemaResult { throw std::runtime_error("no registry"); },
      [](std::span<const std::uint8_t>) -> mirefold::DispatchResult {
        throw std::runtime_error("boom");
      },
      settings);
  // The sink looks at its fetch when a row comes: rows keep coming until the fetch has failed.
  ASSERT_TRUE(eventually([&] {
    handle.push(row("x"));
    return events.count(Kind::SchemaUnavailable) >= 1;
  }));
  EXPECT_EQ(events.of(Kind::SchemaUnavailable)[0].issue.cause, "schema threw: no registry");

  Events sent_events;
  auto sent_settings = quick(sent_events);
  sent_settings.batch_rows = 1;
  auto sent = mirefold::start_sink(
      runtime(), mirefold::arrow_link::fixed_schema_source(msg_schema()),
      [](std::span<const std::uint8_t>) -> mirefold::DispatchResult {
        throw std::runtime_error("boom");
      },
      sent_settings);
  sent.push(row("x"));
  ASSERT_TRUE(eventually([&] { return sent_events.count(Kind::DispatchFailed) >= 1; }));
  auto failed = sent_events.of(Kind::DispatchFailed)[0].issue;
  EXPECT_EQ(failed, OTHER);
  EXPECT_EQ(failed.cause, "dispatch threw: boom");
}

TEST(SinkTask, FailedFetchClearsPendingAndUnreachableFetchesStop) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  std::atomic<int> fetches{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  mirefold::SchemaSource source = [&, released]() -> mirefold::SchemaResult {
    if (fetches++ == 0) released.wait();
    return std::unexpected(UNREACHABLE);
  };
  auto handle = mirefold::start_sink(runtime(), source, uploads.dispatch(), settings);
  for (int i = 0; i < 10; ++i) handle.push(row("pending"));
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1 && handle.queued() == 0; }));
  release.set_value();
  for (int i = 0; i < 200 && handle.active(); ++i) {
    handle.push(row("more"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(eventually([&] { return !handle.active(); }));
  EXPECT_EQ(events.count(Kind::SchemaUnavailable), 3u);
  auto dropped = events.of(Kind::PendingDropped);
  ASSERT_FALSE(dropped.empty());
  EXPECT_GE(dropped[0].dropped, 9u);  // the tenth may still be on its way into the list
  EXPECT_EQ(events.of(Kind::SinkStopped).at(0).issue, UNREACHABLE);
  EXPECT_EQ(uploads.call_count(), 0u);
}

TEST(SinkTask, PendingListKeepsTheNewestRows) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.queue_capacity = 8;
  HeldSchema held;
  auto handle = mirefold::start_sink(runtime(), held.source(), uploads.dispatch(), settings);
  for (int i = 0; i < 12; ++i) {
    handle.push(row(std::to_string(i)));
    // Let the task move each row to the pending list before the next arrives.
    ASSERT_TRUE(eventually([&] { return handle.queued() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return events.count(Kind::PendingDropped) >= 4; }));
  auto dropped = events.of(Kind::PendingDropped);
  EXPECT_EQ(dropped.back().limit, 8u);
  EXPECT_EQ(dropped.back().dropped, dropped.size());
  held.release.set_value();
}

TEST(SinkTask, SchemaChangeFlushesTheOldBatchFirst) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.batch_rows = 100;
  settings.schema_refresh_ms = 0;  // every pass asks again
  std::atomic<int> fetches{0};
  mirefold::SchemaSource source = [&]() -> mirefold::SchemaResult {
    return msg_schema(fetches++ >= 3);  // later answers differ only in nullability
  };
  auto handle = mirefold::start_sink(runtime(), source, uploads.dispatch(), settings);
  for (int i = 0; i < 40 && uploads.call_count() == 0; ++i) {
    handle.push(row("r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(eventually([&] { return uploads.call_count() >= 1; }));
  std::lock_guard lock(uploads.mutex);
  EXPECT_FALSE(uploads.streams[0].schema->field(0)->nullable());
}

TEST(SinkTask, LastHandleGoneSendsTheBatchAndReportsClosed) {
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.batch_rows = 100;
  settings.flush_interval_ms = 20;
  {
    auto handle = fixed_sink(uploads, settings);
    handle.push(row("warm"));  // its pass starts the fetch; a timed-out wait sends it
    ASSERT_TRUE(eventually([&] { return uploads.call_count() == 1; }));
    handle.push(row("x"));
    handle.push(row("y"));
  }
  EXPECT_EQ(events.count(Kind::ChannelClosed), 1u);
  // On a loaded machine the 20 ms flush may send "x" alone before "y" is pushed; either way the
  // handle's end sends whatever is still held.
  EXPECT_GE(uploads.call_count(), 2u);
  EXPECT_EQ(messages(uploads), (std::vector<std::string>{"warm", "x", "y"}));
}

// Lines the sink writes about itself, as the console and file writers would get them.
struct Notes {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<std::string, quennet::ExtraMap>> lines;
  Notes() {
    std::lock_guard lock(mutex);
    lines.clear();
    mirefold::detail::set_note_writer([](quennet::Level, std::string m, quennet::ExtraMap e) {
      std::lock_guard lock(mutex);
      lines.emplace_back(std::move(m), std::move(e));
    });
  }
  ~Notes() { mirefold::detail::set_note_writer(nullptr); }
  std::vector<std::pair<std::string, quennet::ExtraMap>> seen() const {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Rows only the sink can judge, because only it knows the table's schema: each is dropped alone
// with a line naming the column, and the good rows around them go out in one batch.
TEST(SinkTask, RowThatCannotBeEncodedIsDroppedAloneWithALine) {
  Notes notes;
  Events events;
  Uploads uploads;
  auto settings = quick(events);
  settings.batch_rows = 512;
  auto schema = arrow::schema({arrow::field("msg", arrow::utf8(), false),
                               arrow::field("n", arrow::int64(), false),
                               arrow::field("note", arrow::int64(), true)});
  std::vector<RowEntry> bad(3);
  bad[0].columns.emplace("msg", "no n at all");
  bad[1].columns.emplace("msg", "n is text");
  bad[1].columns.emplace("n", "not a number");
  bad[2].columns.emplace("n", 7);  // no msg
  {
    auto handle = mirefold::start_sink(runtime(), mirefold::arrow_link::fixed_schema_source(schema),
                                       uploads.dispatch(), settings);
    for (int i = 0; i < 10; ++i) {
      RowEntry good = row("good " + std::to_string(i));
      good.columns.emplace("n", i);
      good.columns.emplace("note", "not a number either, but this column may be null");
      handle.push(std::move(good));
      if (i % 4 == 1) handle.push(bad[i / 4]);
    }
    ASSERT_TRUE(eventually([&] { return handle.rows_refused() == 3; }));
  }
  ASSERT_TRUE(eventually([&] { return events.count(Kind::ChannelClosed) == 1; }));
  EXPECT_EQ(uploads.batch_rows(), (std::vector<std::int64_t>{10}));
  EXPECT_EQ(events.count(Kind::EncodeFailed), 0u);
  const auto lines = notes.seen();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "MireFold sink test refused a row: column n has no value it can hold");
  EXPECT_EQ(lines[1].second.at("column"), "n");
  EXPECT_EQ(lines[2].second.at("column"), "msg");
  EXPECT_EQ(lines[2].second.at("refused"), 3);
}

// Runs in a child process (the drain is for good): one upload hangs until the drain's deadline
// and pushes five more rows meanwhile, then fails; six rows are still queued behind it.
[[noreturn]] void exit_with_rows_left() {
  static auto* notes = new Notes();
  static auto* events = new Events();
  static auto* handle = new std::optional<mirefold::SinkHandle>();
  // Registered before the sink's drain, so it runs after it and shows the drain's lines.
  std::atexit([] {
    for (const auto& [message, extra] : notes->seen())
      std::fprintf(stderr, "%s\n", message.c_str());
  });
  auto settings = quick(*events);
  auto dispatch = [](std::span<const std::uint8_t>) -> mirefold::DispatchResult {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!mirefold::exit_deadline_passed() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 5; ++i) (*handle)->push(row("during the drain"));
    return fail(SinkIssue::of(IssueKind::Other));
  };
  *handle = mirefold::start_sink(runtime(), mirefold::arrow_link::fixed_schema_source(msg_schema()),
                                 dispatch, settings);
  for (int i = 0; i < 10; ++i) (*handle)->push(row("r" + std::to_string(i)));
  if (!eventually([] { return (*handle)->queued() == 6; })) std::_Exit(3);
  std::exit(0);
}

TEST(SinkExit, RowsTheDrainCannotSendAreCountedInOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_rows_left(), ::testing::ExitedWithCode(0),
              "^MireFold sink test dropped 15 rows at exit\n$");
}

TEST(LogSink, InstallsOnceAndStaysEnabledAfterStopping) {
  Events events;
  Uploads uploads;
  uploads.script = {fail(SinkIssue::bad_request(400))};
  auto settings = quick(events);
  settings.batch_rows = 1;
  EXPECT_FALSE(mirefold::enabled());
  quennet::ingest::push_log(2, "TST", "f.cpp", 1, "before", "default", {});  // kept nowhere
  ASSERT_TRUE(mirefold::start_arrow_sink(runtime(),
                                         mirefold::arrow_link::fixed_schema_source(msg_schema()),
                                         uploads.dispatch(), settings));
  EXPECT_FALSE(mirefold::start_arrow_sink(runtime(),
                                          mirefold::arrow_link::fixed_schema_source(msg_schema()),
                                          uploads.dispatch(), settings));
  EXPECT_TRUE(mirefold::enabled());
  for (int i = 0; i < 100 && events.count(Kind::SinkStopped) == 0; ++i) {
    quennet::ingest::push_log(2, "TST", "f.cpp", 1, "m", "default", {});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(eventually([&] { return events.count(Kind::SinkStopped) == 1; }));
  const auto seen = [&] {
    std::lock_guard lock(events.mutex);
    return events.list.size();
  };
  const std::size_t before = seen();
  quennet::ingest::push_log(2, "TST", "f.cpp", 1, "after", "default", {});
  EXPECT_TRUE(mirefold::enabled());
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(uploads.call_count(), 1u);
}

}  // namespace
