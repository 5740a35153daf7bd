#include "base/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <latch>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using veltrane::base::ThreadOrLocal;
using veltrane::base::ThreadSlot;
using veltrane::base::ThreadValue;

namespace {

struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> ended{0};
  static inline std::atomic<bool> refuse{false};
  Tracked() {
    if (refuse.load()) throw std::bad_alloc();
    ++made;
  }
  ~Tracked() { ++ended; }
  std::string text;
};

const ThreadSlot<Tracked> g_tracked;
const ThreadSlot<std::string> g_text;
const ThreadValue<int*> g_pointer;

}  // namespace

// Process-wide slots that register nothing to run at exit: the key outlives every thread.
static_assert(std::is_trivially_destructible_v<ThreadSlot<std::string>>);
static_assert(std::is_trivially_destructible_v<ThreadValue<void*>>);

TEST(ThreadSlot, EachThreadHasItsOwnObjectDeletedAsTheThreadEnds) {
  const int made = Tracked::made, ended = Tracked::ended;
  std::vector<const Tracked*> seen(4);
  std::latch all_made(static_cast<std::ptrdiff_t>(seen.size()));  // every object alive at once
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, &all_made, i] {
      Tracked* first = g_tracked.get();
      ASSERT_NE(first, nullptr);
      first->text = "thread " + std::to_string(i);
      Tracked* again = g_tracked.get();
      EXPECT_EQ(again, first);  // made once per thread
      EXPECT_EQ(again->text, "thread " + std::to_string(i));
      seen[i] = first;
      all_made.arrive_and_wait();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const Tracked*>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(Tracked::made - made, 4);
  EXPECT_EQ(Tracked::ended - ended, 4);  // joined: every thread's object is gone
}

TEST(ThreadSlot, AnObjectThatCannotBeMadeIsNullAndTriedAgainLater) {
  std::thread([] {
    Tracked::refuse = true;
    EXPECT_EQ(g_tracked.get(), nullptr);
    ThreadOrLocal<Tracked> scratch(g_tracked);
    Tracked::refuse = false;
    scratch->text = "the call's own";  // the call works in an object of its own
    EXPECT_FALSE(scratch.kept());
    Tracked* kept = g_tracked.get();  // the next call tries again
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->text, "");
  }).join();
}

TEST(ThreadSlot, ACallBorrowsTheThreadsObject) {
  ThreadOrLocal<std::string> scratch(g_text);
  scratch->append("kept");
  EXPECT_TRUE(scratch.kept());
  EXPECT_EQ(*g_text.get(), "kept");
}

TEST(ThreadValue, HoldsAValuePerThreadWithoutAnObject) {
  int here = 0, there = 0;
  EXPECT_EQ(g_pointer.get(), nullptr);
  ASSERT_TRUE(g_pointer.reserve());
  EXPECT_EQ(g_pointer.get(), nullptr);  // reserving keeps the value
  ASSERT_TRUE(g_pointer.set(&here));
  std::thread([&there] {
    EXPECT_EQ(g_pointer.get(), nullptr);
    ASSERT_TRUE(g_pointer.set(&there));
    EXPECT_EQ(g_pointer.get(), &there);
  }).join();
  EXPECT_EQ(g_pointer.get(), &here);
  ASSERT_TRUE(g_pointer.set(nullptr));

  static const ThreadValue<int> count;
  ASSERT_TRUE(count.set(-3));
  EXPECT_EQ(count.get(), -3);
}

// Keys past the first 32 keep their values in a block the C library allocates per thread: many
// slots at once all hold their own values.
TEST(ThreadValue, KeysPastTheFirstBlockHoldTheirValues) {
  static const ThreadValue<std::uintptr_t> many[80];
  std::thread([] {
    for (std::uintptr_t i = 0; i < std::size(many); ++i) {
      ASSERT_TRUE(many[i].reserve());
      ASSERT_TRUE(many[i].set(i + 1));
    }
    for (std::uintptr_t i = 0; i < std::size(many); ++i) EXPECT_EQ(many[i].get(), i + 1);
  }).join();
}
