#pragma once

// Test support: makes the allocations that the C library cannot refuse fail, the way they fail
// when memory is short: a thread-local object's destructor registration and a lazily allocated
// thread-local block of a loaded module. The C library then ends the process ("failed to
// register TLS destructor", "cannot allocate memory for thread-local data"), so the code that
// meets one runs in a forked child. Every other allocation is left alone. Link the test program
// with veltrane_unrefusable_testing, whose allocation functions take the place of the C
// library's ones.

#include <atomic>
#include <functional>
#include <string>

#include "tasks/forked_child.h"
#include "tasks/thread_start.h"

namespace veltrane::tasks::testing {

// From now on those allocations fail on every thread but the calling one.
void refuse_unrefusable_allocations();
// How many were refused so far.
long refused_unrefusable_allocations();

// Starts a thread through start_thread, lets it reach its body, refuses the allocations above,
// then runs `first_use` on that thread: the thread's first use of some per-thread data after its
// start, when memory is short. True when the process lived through it.
inline bool first_use_survives_refusal(const std::function<void()>& first_use) {
  const auto got = in_forked_child([&] {
    std::atomic<int> stage{0};  // 1: in its body, 2: go, 3: done
    start_thread([&] {
      stage.store(1);
      stage.notify_all();
      stage.wait(1);
      first_use();
      stage.store(3);
      stage.notify_all();
    });
    stage.wait(0);
    refuse_unrefusable_allocations();
    stage.store(2);
    stage.notify_all();
    for (int seen = stage.load(); seen != 3; seen = stage.load()) stage.wait(seen);
    return std::string("lived");
  });
  return got == "lived";
}

}  // namespace veltrane::tasks::testing
