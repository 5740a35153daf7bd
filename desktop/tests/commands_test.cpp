/*
 * Checks how page log records are formatted, filtered and cut, how the command table vets
 * arguments and picks a thread for a handler, and how the open files limit is raised. The table
 * tests fill an AppState with their own handlers or the program's, then go through call(), which
 * dispatches an invocation and blocks until its reply is settled. The reply also keeps the
 * answering thread, which is how inline work is told from work on a lane. The limit test changes a
 * setting of the whole process and has to restore it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app_state.h"

namespace veltrane::desktop {
namespace {

TEST(WebLogBridge, FormatsThePluginLineInUtc) {
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(format_web_log_line(2, "webview", "hello", 1772600767),
            "[2026-03-04][05:06:07][webview][INFO] hello");
  // Levels count from 0, the most severe, to 4. Together with 2 for INFO above, these two lines
  // pin both ends, and zero seconds shows the padding of the date and time.
  EXPECT_EQ(format_web_log_line(0, "t", "x", 0), "[1970-01-01][00:00:00][t][ERROR] x");
  EXPECT_EQ(format_web_log_line(4, "t", "x", 0), "[1970-01-01][00:00:00][t][TRACE] x");
}

TEST(WebLogBridge, DropsLibraryTargetsByPrefixOnly) {
  // A prefix is compared as plain text and not up to a "::" boundary, so openssl_x is dropped like
  // curl::multi, while my::curl stays because the library name is not at its start.
  struct Case {
    std::string_view target;
    bool kept;
  } cases[] = {{"webview", true},  {"curl", false},      {"curl::multi", false},
               {"my::curl", true}, {"openssl_x", false}, {"page", true},
               {"asio", false},    {"glib", false},      {"nghttp2", false}};
  for (const auto& c : cases) EXPECT_EQ(web_log_filter(2, c.target), c.kept) << c.target;
}

// The limit applies to the kept text, and the marker comes on top. "123456789" with a limit of 8
// becomes "12345678" plus a marker saying 9 bytes, 8 kept. With two three-byte euro signs and a
// limit of 4, the cut falls back to 3 of 6 bytes.
TEST(WebLogBridge, APageRecordIsCutToOurSizeWithAMarker) {
  const std::string marker = " [cut by the program: the page's text had ";
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;  // what stays before the marker; the whole text when none is added
    bool cut;
  } cases[] = {
      {"short", 8, "short", false},
      {"12345678", 8, "12345678", false},
      {"123456789", 8, "12345678", true},
      // A cut never splits a character: the two-byte e-acute at the bound goes whole.
      {"1234567\xc3\xa9", 8, "1234567", true},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac", true},
  };
  for (const auto& c : cases) {
    const std::string got = cut_page_record(c.text, c.max);
    if (!c.cut) {
      EXPECT_EQ(got, c.text);
      continue;
    }
    EXPECT_EQ(got, c.kept + marker + std::to_string(c.text.size()) + " bytes, " +
                       std::to_string(c.kept.size()) + " kept]");
  }
  const std::string huge(31u << 20, 'm');
  // 31 MiB is 32505856 bytes, so each number in the marker has at most eight digits and the whole
  // marker at most 72 bytes; 128 leaves room for it.
  EXPECT_LE(cut_page_record(huge, MAX_PAGE_RECORD_BYTES).size(), MAX_PAGE_RECORD_BYTES + 128);
}

// Records the first answer of a command, as the web-view layer's reply does.
class RecordingReply : public webview::Reply {
 public:
  void resolve(nlohmann::json value) override { settle(true, std::move(value)); }
  void reject(nlohmann::json error) override { settle(false, std::move(error)); }
  // {resolved, value}; fails the test when no answer comes.
  std::pair<bool, nlohmann::json> wait() {
    // A promise hands out its future once, so wait() may be called once per reply.
    auto future = answer_.get_future();
    // The time limit turns a handler that never answers into a failed comparison instead of a hung
    // test run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {false, "no answer"};
    return future.get();
  }
  // Read it only after wait() has returned an answer; before that the handler's thread may still
  // be writing it.
  std::thread::id answered_on;

 private:
  void settle(bool ok, nlohmann::json v) {
    // The atomic exchange lets one caller through even when two threads answer together. A second
    // set_value on the promise would throw.
    if (settled_.exchange(true)) return;
    // Stored before the promise is set, so the thread that wakes from the future sees it.
    answered_on = std::this_thread::get_id();
    answer_.set_value({ok, std::move(v)});
  }
  std::atomic<bool> settled_{false};
  std::promise<std::pair<bool, nlohmann::json>> answer_;
};

std::pair<bool, nlohmann::json> call(AppState& state, std::string command, nlohmann::json args,
                                     std::thread::id* answered_on = nullptr) {
  auto reply = std::make_shared<RecordingReply>();
  webview::Invocation inv{"main", std::move(command), std::move(args), reply};
  // An unknown command gets no reply at all, so waiting would only run into the time limit;
  // answered_on is left as it was.
  if (!state.commands.dispatch(state, inv)) return {false, "not in the table"};
  auto answer = reply->wait();
  if (answered_on) *answered_on = reply->answered_on;
  return answer;
}

TEST(CommandTable, DecodesFirstThenRunsSyncInlineAndAsyncAsATask) {
  AppState state;
  int sync_runs = 0, async_runs = 0;
  auto refuse_odd = [](const nlohmann::json& args,
                       std::string_view command) -> std::expected<void, std::string> {
    // A missing "n" counts as 0 and passes. The command's name goes into the text, so one function
    // can serve both entries.
    if (args.value("n", 0) % 2) return std::unexpected(std::string(command) + ": odd");
    return {};
  };
  ASSERT_TRUE(state.commands.add({"inline", CommandMode::Sync, refuse_odd, [&](CommandCall& c) {
                                    ++sync_runs;
                                    c.reply->resolve(c.args["n"]);
                                  }}));
  ASSERT_TRUE(state.commands.add({"task", CommandMode::Async, refuse_odd, [&](CommandCall& c) {
                                    // Counted before the answer goes out: call() returns only
                                    // after the answer, so the test's later read of this plain int
                                    // cannot race with the task.
                                    ++async_runs;
                                    c.reply->resolve(c.command);
                                  }}));
  // A taken name is refused even with another mode. The call of "task" below still gets the first
  // handler's answer on another thread, so the first entry stays.
  EXPECT_FALSE(state.commands.add({"task", CommandMode::Sync, {}, [](CommandCall&) {}}));

  std::thread::id on;
  EXPECT_EQ(call(state, "inline", {{"n", 2}}, &on), std::pair(true, nlohmann::json(2)));
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_EQ(call(state, "task", {{"n", 4}}, &on), std::pair(true, nlohmann::json("task")));
  EXPECT_NE(on, std::this_thread::get_id());
  // A refused argument never reaches the handler, in either mode.
  EXPECT_EQ(call(state, "inline", {{"n", 1}}), std::pair(false, nlohmann::json("inline: odd")));
  EXPECT_EQ(call(state, "task", {{"n", 3}}), std::pair(false, nlohmann::json("task: odd")));
  EXPECT_EQ(sync_runs, 1);
  EXPECT_EQ(async_runs, 1);
  EXPECT_EQ(call(state, "missing", {}).second, "not in the table");
}

// Lanes: commands that wait on a network peer never hold the threads of the ones that only touch
// the machine, and page records are written off the main thread, one after another.
TEST(CommandTable, CommandsThatWaitOnAPeerLeaveTheMachineLaneFree) {
  AppState state;
  std::promise<void> peer_answers;
  // One shared future holds back all the sends, and a single set_value releases them.
  std::shared_future<void> peer_answered = peer_answers.get_future().share();
  std::atomic<int> waiting{0};
  ASSERT_TRUE(state.commands.add({"peer", CommandMode::Peer, {}, [&](CommandCall& c) {
                                    waiting.fetch_add(1);
                                    peer_answered.wait();
                                    c.reply->resolve("sent");
                                  }}));
  ASSERT_TRUE(state.commands.add(
      {"plain", CommandMode::Async, {}, [](CommandCall& c) { c.reply->resolve(true); }}));
  // More silent sends than both lanes have threads together.
  std::vector<std::shared_ptr<RecordingReply>> sends;
  for (int i = 0; i < 64; ++i) {
    sends.push_back(std::make_shared<RecordingReply>());
    webview::Invocation inv{"main", "peer", nlohmann::json::object(), sends.back()};
    ASSERT_TRUE(state.commands.dispatch(state, inv));
  }
  // At this point no send can finish. If both modes shared threads, the blocked sends would occupy
  // them and this call would run into the time limit.
  EXPECT_EQ(call(state, "plain", {}), std::pair(true, nlohmann::json(true)));
  // No started handler has returned yet, so the count equals the threads held. It has to be read
  // before the release below, after which queued sends start too and it climbs towards 64.
  EXPECT_LE(waiting.load(), 16) << "the peer lane is bounded";
  peer_answers.set_value();
  // Sends that were still queued must be answered as well, not dropped. Waiting for all 64 also
  // keeps the locals the handlers use alive until the last answer.
  for (auto& s : sends) EXPECT_EQ(s->wait(), std::pair(true, nlohmann::json("sent")));
}

TEST(ProgramCommands, PageRecordsAreWrittenOffTheMainThread) {
  AppState state;
  register_program_commands(state.commands);
  std::thread::id on;
  EXPECT_EQ(call(state, "plugin:log|log", {{"level", "info"}, {"message", "x"}}, &on),
            std::pair(true, nlohmann::json(nullptr)));
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST(ProgramCommands, CheckArgumentsWithThePageErrorTexts) {
  AppState state;
  register_program_commands(state.commands);
  for (auto name : {"restart_app", "get_machine_id", "get_machine_id_readable", "frontend_ready",
                    "check_python_setup", "start_python_server", "signup", "check_email",
                    "setup_python_environment", "check_for_updates", "download_and_install_update",
                    "posthog_initialize_machine", "plugin:log|log"})
    EXPECT_TRUE(state.commands.contains(name)) << name;
  // A missing email in signup has its own text, while a missing message in plugin:log|log gets the
  // one for a wrong type. The role row carries a valid email so that the check gets as far as
  // role.
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"signup", nlohmann::json::object(),
       "invalid args `email` for command `signup`: command signup missing required key email"},
      {"check_email",
       {{"email", 7}},
       "invalid args `email` for command `check_email`: invalid type: expected a string"},
      {"signup",
       {{"email", "a@b.c"}, {"role", 1}},
       "invalid args `role` for command `signup`: invalid type: expected a string or null"},
      {"plugin:log|log",
       {{"level", "loud"}, {"message", "x"}},
       "invalid args `level` for command `plugin:log|log`: expected error, warn, info, debug or "
       "trace"},
      {"plugin:log|log",
       {{"level", "info"}},
       "invalid args `message` for command `plugin:log|log`: invalid type: expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(state, c.command, c.args), std::pair(false, nlohmann::json(c.error)))
        << c.command;
  // Valid arguments reach the handler: sign-in answers with the error object the page handles.
  auto signed_in = call(state, "signup", {{"email", "a@b.c"}, {"name", nullptr}});
  EXPECT_FALSE(signed_in.first);
  // Reading "kind" works only on a JSON object. An argument refusal is a plain string and would
  // throw here, so this also shows that the answer came from the handler.
  EXPECT_EQ(signed_in.second.value("kind", ""), "unexpected");
}

}  // namespace
}  // namespace veltrane::desktop

namespace veltrane::desktop {
namespace {

// A batch holds a socket per request: the program may use every descriptor the system lets it.
TEST(Start, RaisesTheSoftOpenFilesLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, since an unprivileged process cannot raise a hard limit again.
  // The minimum keeps soft at or below hard, which setrlimit demands.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_files_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // With an unlimited hard limit the exact result is left open and only the rise is required. With
  // a hard limit of 4096, for example, soft goes from 512 to 4096.
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, low.rlim_cur);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace veltrane::desktop
