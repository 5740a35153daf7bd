#include "tasks/memory_reserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tasks/forked_child.h"

namespace {

using veltrane::tasks::keep_memory_reserve;
using veltrane::tasks::memory_reserve_held;

std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A json array's destructor moves its children to a vector of its own first: with no memory
// left, that allocation failed inside a destructor and ended the process. With the reserve, the
// allocation that ran out fails as before, and the destruction that follows has room.
TEST(MemoryReserve, WhatUnwindsFromAnAllocationThatFoundNoMemoryHasRoom) {
  auto child = veltrane::tasks::testing::in_forked_child([] {
    keep_memory_reserve();
    if (!memory_reserve_held()) return std::string("no reserve at the start");
    auto doc = std::make_unique<nlohmann::json>(nlohmann::json::array());
    for (int i = 0; i < 200000; ++i) doc->push_back(i);  // its end needs 3.2 MB of its own
    std::vector<void*> held;
    held.reserve(1 << 16);
    const rlimit limit{address_space_in_use() + (std::size_t{1} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
    bool ran_out = false;
    try {
      while (held.size() < held.capacity()) held.push_back(::operator new(std::size_t{64} << 10));
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
    if (!ran_out) return std::string("memory never ran out");
    if (memory_reserve_held()) return std::string("the reserve was not given back");
    doc.reset();
    for (void* p : held) ::operator delete(p);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    keep_memory_reserve();
    return std::string(memory_reserve_held() ? "ended, reserve made again" : "not made again");
  });
  ASSERT_TRUE(child) << "the child ended abnormally (std::terminate from the destructor)";
  EXPECT_EQ(*child, "ended, reserve made again");
}

// An allocation too large for any memory gives the reserve back and fails all the same.
TEST(MemoryReserve, AnAllocationThatCannotBeMadeStillFails) {
  keep_memory_reserve();
  ASSERT_TRUE(memory_reserve_held());
  EXPECT_THROW(::operator delete(::operator new(std::size_t{1} << 62)), std::bad_alloc);
  EXPECT_FALSE(memory_reserve_held());
  keep_memory_reserve();
  EXPECT_TRUE(memory_reserve_held());
}

}  // namespace
