#include "tasks/thread_start.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>

namespace veltrane::tasks {
namespace {

constexpr std::size_t MAX_STEPS = 16;
std::array<std::atomic<ThreadPrepare>, MAX_STEPS> g_steps{};
std::atomic<std::size_t> g_step_count{0};

// Its first touch also brings this module's whole thread-local block into being, when the module
// was loaded late (dlopen) and its blocks are made on demand.
thread_local bool t_prepared = false;

}  // namespace

void add_thread_prepare(ThreadPrepare step) {
  const std::size_t i = g_step_count.fetch_add(1);
  if (i < MAX_STEPS) g_steps[i].store(step);
}

void prepare_this_thread() {
  if (t_prepared) return;
  t_prepared = true;
  // The C++ runtime keeps its exception and call_once state in its own thread-local block.
  (void)std::uncaught_exceptions();
  const std::size_t n = std::min(g_step_count.load(), MAX_STEPS);
  for (std::size_t i = 0; i < n; ++i)
    if (ThreadPrepare step = g_steps[i].load()) step();
}

std::thread start_joinable_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    prepare_this_thread();
    body();
  });
}

void start_thread(std::function<void()> body) { start_joinable_thread(std::move(body)).detach(); }

}  // namespace veltrane::tasks
