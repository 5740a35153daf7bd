// The fork table: the order its handlers run in, and one place per subsystem.
#include "tasks/fork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tasks/forked_child.h"

namespace veltrane::tasks {
namespace {

// What the handlers did, in a fixed buffer: a handler that runs in a child makes nothing.
char g_trace[64];
std::atomic<std::size_t> g_length{0};
void note(char c) {
  auto at = g_length.fetch_add(1);
  if (at < sizeof g_trace) g_trace[at] = c;
}
std::string trace() { return std::string(g_trace, std::min(g_length.load(), sizeof g_trace)); }

// Places this test program's own code never takes (the first and the last).
TEST(ForkTable, PrepareInOrderParentAndChildInReverse) {
  fork::join(fork::ForkOrder::ActivitySinks,
             {[] { note('A'); }, [] { note('a'); }, [] { note('x'); }});
  fork::join(fork::ForkOrder::LogWriter, {[] { note('L'); }, [] { note('l'); }, [] { note('y'); }});
  // Taken already: a second join changes nothing.
  fork::join(fork::ForkOrder::LogWriter, {[] { note('?'); }, nullptr, nullptr});
  g_length = 0;
  auto child = testing::in_forked_child([] { return trace(); });
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, "ALyx");  // prepared first to last, then the child's from the last back
  EXPECT_EQ(trace(), "ALla");
}

}  // namespace
}  // namespace veltrane::tasks
