#include "tasks/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "tasks/unrefusable.h"

namespace veltrane::tasks {
namespace {

// Made at the first pass through its declaration (the namespace-scope ones of a file are all
// made at once, at a thread's first touch of any of them).
std::string& unprepared() {
  thread_local std::string text;
  return text;
}
thread_local std::string t_prepared_text;
void touch_prepared_text() { [[maybe_unused]] std::string* volatile touched = &t_prepared_text; }
[[maybe_unused]] const bool text_prepared = (add_thread_prepare(&touch_prepared_text), true);

// The check that the libraries' tests rely on: a thread-local object first touched in the body
// ends the process when memory is short, one that a prepare step touched does not.
TEST(ThreadStart, OnlyPreparedThreadDataLivesThroughMemoryRunningOut) {
  EXPECT_FALSE(testing::first_use_survives_refusal([] { unprepared().assign(40, 'x'); }));
  EXPECT_TRUE(testing::first_use_survives_refusal([] { t_prepared_text.assign(40, 'x'); }));
}

TEST(ThreadStart, JoinableThreadsRunTheStepsBeforeTheirBody) {
  static std::atomic<int> steps_seen{0};
  add_thread_prepare([] { steps_seen.fetch_add(1); });
  int seen_in_body = -1;
  start_joinable_thread([&] { seen_in_body = steps_seen.load(); }).join();
  EXPECT_EQ(seen_in_body, 1);
}

// The end steps run on each thread started here once its body has returned, also when pthread_exit
// ended it; the test's own thread and one that only prepared itself run none.
std::atomic<int> g_end_steps{0};
std::atomic<int> g_ends_in_body{0};
thread_local bool t_in_body = false;
thread_local bool t_ran_body = false;  // one of this test's threads, not another test's
void count_end() {
  if (!t_ran_body) return;
  g_end_steps.fetch_add(1);
  if (t_in_body) g_ends_in_body.fetch_add(1);
}
[[maybe_unused]] const bool end_counted = (add_thread_end(&count_end), true);

TEST(ThreadStart, ThreadsStartedHereRunTheEndStepsAfterTheirBody) {
  EXPECT_FALSE(thread_ends_here());
  const int before = g_end_steps.load();
  std::atomic<int> bodies{0};
  auto body = [&bodies] {
    t_in_body = t_ran_body = true;
    if (thread_ends_here()) bodies.fetch_add(1);
    t_in_body = false;
  };
  start_joinable_thread(body).join();
  auto sized = start_sized_thread("sized", 1 << 20, ThreadJoin::Joinable, body);
  ASSERT_TRUE(sized.has_value()) << sized.error();
  pthread_join(*sized, nullptr);
  auto exits = start_sized_thread("exits", 1 << 20, ThreadJoin::Joinable, [&] {
    body();
    pthread_exit(nullptr);
  });
  ASSERT_TRUE(exits.has_value()) << exits.error();
  pthread_join(*exits, nullptr);
  std::atomic<bool> detached_done{false};
  start_thread([&] {
    body();
    detached_done = true;
  });
  while (g_end_steps.load() < before + 4) std::this_thread::yield();  // the detached one's end
  std::thread([&] {
    prepare_this_thread();
    body();
  }).join();
  EXPECT_TRUE(detached_done);
  EXPECT_EQ(bodies.load(), 4);  // not the one that only prepared itself
  EXPECT_EQ(g_end_steps.load() - before, 4);
  EXPECT_EQ(g_ends_in_body.load(), 0);
}

std::string own_name() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

// Each start names its thread before the body runs; a longer name is cut to what the system
// keeps, and an unnamed start keeps the name it inherits.
TEST(ThreadStart, NamedStartsNameTheThreadBeforeTheBody) {
  struct Case {
    std::string_view name;
    std::string seen;
  };
  std::array<Case, 3> cases{{{"page-command", "page-command"},
                             {"a-name-of-twenty-chars", "a-name-of-twent"},
                             {"", own_name().substr(0, 15)}}};
  for (const auto& c : cases) {
    std::string joinable, sized;
    start_joinable_thread(c.name, [&] { joinable = own_name(); }).join();
    auto t = start_sized_thread(c.name, 1 << 20, ThreadJoin::Joinable, [&] { sized = own_name(); });
    ASSERT_TRUE(t.has_value()) << t.error();
    pthread_join(*t, nullptr);
    EXPECT_EQ(joinable, c.seen) << c.name;
    EXPECT_EQ(sized, c.seen) << c.name;
  }
}

TEST(ThreadStart, SizedThreadsGetTheStackTheyAskFor) {
  std::size_t stack = 0;
  auto t = start_sized_thread("big-stack", std::size_t{8} << 20, ThreadJoin::Joinable, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.has_value()) << t.error();
  pthread_join(*t, nullptr);
  EXPECT_GE(stack, std::size_t{8} << 20);
}

// A thread that cannot have its stack does not start: its body never runs, and the caller gets a
// text naming the thread and the system's reason, also for a detached one.
TEST(ThreadStart, AThreadThatCannotStartGivesATextAndRunsNothing) {
  std::atomic<int> ran{0};
  for (auto join : {ThreadJoin::Joinable, ThreadJoin::Detached}) {
    auto t = start_sized_thread("too-big", std::size_t{1} << 46, join, [&] { ran.fetch_add(1); });
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().starts_with("the thread too-big could not start: ")) << t.error();
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace veltrane::tasks
