#include "tasks/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <string>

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
