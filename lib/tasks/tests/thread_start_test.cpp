#include "tasks/thread_start.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrane::tasks
