// What waiting costs: a thousand fibers queue on a FifoMutex that one of them holds for a while
// (a credit check of several seconds). Reports the process CPU time spent meanwhile as a share
// of one core; waiting itself should cost next to nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "tasks/tasks.h"

namespace {

using namespace std::chrono_literals;
using veltrane::tasks::CancelToken;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_FifoMutexWaiters(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  const auto hold = std::chrono::milliseconds(state.range(1));
  for (auto _ : state) {
    veltrane::tasks::FifoMutex m;
    CancelToken none;
    std::vector<std::function<int()>> jobs;
    jobs.push_back([&] {
      if (!m.lock(none)) return 1;
      veltrane::tasks::real_clock().sleep_for(hold, none);
      m.unlock();
      return 0;
    });
    for (int i = 0; i < waiters; ++i)
      jobs.push_back([&] {
        if (!m.lock(none)) return 1;
        m.unlock();
        return 0;
      });
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = veltrane::tasks::run_interleaved<int>(std::move(jobs),
                                                     [](const std::string&) { return 1; });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    int failed = 0;
    for (int r : out) failed += r;
    if (failed) state.SkipWithError("a waiter did not get the lock");
    state.counters["cpu_s"] = cpu;
    state.counters["wall_s"] = wall;
    state.counters["core_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_FifoMutexWaiters)->Args({1000, 5000})->Iterations(1)->Unit(benchmark::kMillisecond);

// The same with a thread per waiter (a thousand one-request batches, each on its own thread).
void BM_FifoMutexThreadWaiters(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  const auto hold = std::chrono::milliseconds(state.range(1));
  for (auto _ : state) {
    veltrane::tasks::FifoMutex m;
    CancelToken none;
    m.lock(none);
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
      threads.emplace_back([&] {
        if (m.lock(none)) {
          ++got;
          m.unlock();
        }
      });
    std::this_thread::sleep_for(200ms);  // all queued
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(hold);
    const double cpu = cpu_seconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.unlock();
    for (auto& t : threads) t.join();
    if (got != waiters) state.SkipWithError("a waiter did not get the lock");
    state.counters["cpu_s"] = cpu;
    state.counters["core_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_FifoMutexThreadWaiters)
    ->Args({1000, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
