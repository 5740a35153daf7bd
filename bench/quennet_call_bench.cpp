// The caller's cost of one log record with three extras (an integer, a text, a float), each call
// timed alone, against spdlog's asynchronous logger writing the same JSON line (its own worker, a
// queue that holds the whole run). One run is one process, so every run starts from a fresh file,
// a fresh queue and a fresh writer thread; bench/quennet_compare.sh alternates the runs.
//
//   build/bench/quennet_call_bench quennet|quennet-emplace|spdlog THREADS [CALLS_PER_THREAD]
//
// `quennet` builds the extras as a braced list; `quennet-emplace` fills an ExtraMap with one
// `emplace` per field, as code that adds fields conditionally writes it.
//
// prints the median and the 90th percentile of the calls' times in nanoseconds. Our record goes
// through Logger::log_at of the process-wide pipeline with the console off and the file on, as a
// production service logs; the extras are built inside the timed call, as callers write them.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quennet/logger.h"
#include "quennet/writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view FILE_NAME = "bench/quennet_bench.cpp";
constexpr std::string_view MESSAGE = "loaded {rows} rows from {table}";
// Enough records for caches, the allocator and the queue's memory to settle before the timing.
constexpr int WARM_UP_CALLS = 2'000;

// The same line as ours: spdlog's worker formats the time of day from the time the caller took.
constexpr const char* SPDLOG_PATTERN = R"({"ts":"%H:%M:%S.%f",%v)";

void quennet_record(const quennet::Logger& logger, std::int64_t i) {
  logger.log_at(quennet::Level::Info, FILE_NAME, 42, MESSAGE,
                {{"rows", i}, {"table", "sales_2026"}, {"elapsed_ms", 12.5}}, quennet::ALL);
}

void quennet_emplace_record(const quennet::Logger& logger, std::int64_t i) {
  quennet::ExtraMap extra;
  extra.emplace("rows", i);
  extra.emplace("table", "sales_2026");
  extra.emplace("elapsed_ms", 12.5);
  logger.log_at(quennet::Level::Info, FILE_NAME, 42, MESSAGE, std::move(extra), quennet::ALL);
}

void spdlog_record(spdlog::logger& logger, std::int64_t i) {
  logger.info(R"("lvl":"I","sub":"BEN","file":"quennet_bench.cpp","line":42,)"
              R"("msg":"loaded rows rows from table","elapsed_ms":{},"rows":{},"table":"{}"}})",
              12.5, i, "sales_2026");
}

// Runs `record` on each thread, warm-up calls first, then `calls` calls each timed alone.
template <typename Record>
std::vector<std::int64_t> timed_calls(int threads, int calls, Record record) {
  std::vector<std::vector<std::int64_t>> per_thread(threads);
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::int64_t>& times = per_thread[t];
      times.resize(calls);
      const std::int64_t base = std::int64_t{t} << 32;
      for (int i = 0; i < WARM_UP_CALLS; ++i) record(base + i);
      start.arrive_and_wait();
      for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        record(base + i);
        const auto t1 = Clock::now();
        times[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::int64_t> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// What reading the clock twice costs, taken off every call's time.
std::int64_t clock_overhead() {
  std::vector<std::int64_t> t(100'000);
  for (auto& v : t) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    v = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

std::int64_t percentile(std::vector<std::int64_t>& v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s quennet|quennet-emplace|spdlog THREADS [CALLS_PER_THREAD]\n",
                 argv[0]);
    return 2;
  }
  const std::string side = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  // 8 callers' records stay below the rotation size, so no run rotates.
  const int calls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200'000 / threads;
  const fs::path dir = fs::temp_directory_path() / ("quennet-call-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::int64_t overhead = clock_overhead();

  std::vector<std::int64_t> times;
  if (side == "quennet" || side == "quennet-emplace") {
    ::setenv("VELTRANE_LOG_DIR", dir.c_str(), 1);
    quennet::set_write_policy({{}, /*console=*/false, /*file=*/true});
    const quennet::Logger logger = quennet::register_logger("BEN");
    if (side == "quennet")
      times = timed_calls(threads, calls, [&](std::int64_t i) { quennet_record(logger, i); });
    else
      times =
          timed_calls(threads, calls, [&](std::int64_t i) { quennet_emplace_record(logger, i); });
    quennet::writer::drain(std::chrono::seconds(120));
  } else if (side == "spdlog") {
    const std::size_t queue = static_cast<std::size_t>(threads) * (calls + WARM_UP_CALLS) + 1024;
    spdlog::init_thread_pool(queue, 1);
    auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
        "peer", (dir / "peer.jsonl").string(), true);
    logger->set_pattern(SPDLOG_PATTERN);
    times = timed_calls(threads, calls, [&](std::int64_t i) { spdlog_record(*logger, i); });
    logger.reset();
    spdlog::shutdown();
  } else {
    std::fprintf(stderr, "unknown side %s\n", side.c_str());
    return 2;
  }
  for (auto& t : times) t = std::max<std::int64_t>(0, t - overhead);
  const std::int64_t median = percentile(times, 0.5);
  const std::int64_t p90 = percentile(times, 0.9);
  std::printf("%s threads=%d calls=%d median_ns=%lld p90_ns=%lld clock_ns=%lld\n", side.c_str(),
              threads, calls, static_cast<long long>(median), static_cast<long long>(p90),
              static_cast<long long>(overhead));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
