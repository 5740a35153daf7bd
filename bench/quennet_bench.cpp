// Logging library figures: the caller's cost of one record with three extra fields, and the rate
// at which the writer thread gets such records into the log file; spdlog's asynchronous file
// logger with the same line content gives the peer figures.
//
//   quennet_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quennet/layout.h"
#include "quennet/logger.h"
#include "quennet/writer.h"
#include "writer_internal.h"

namespace {

namespace fs = std::filesystem;
constexpr int LINES_PER_ROUND = 200'000;

fs::path bench_dir(const std::string& name) {
  static const fs::path root =
      fs::temp_directory_path() / ("quennet-bench-" + std::to_string(::getpid()));
  fs::path dir = root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

quennet::ExtraMap three_fields(std::int64_t i) {
  quennet::ExtraMap extra;
  extra.emplace("rows", i);
  extra.emplace("table", "sales_2026");
  extra.emplace("elapsed_ms", 12.5);
  return extra;
}

// The JSON line both writers put into their file.
std::string sample_line(std::int64_t i) {
  const quennet::layout::Record rec{"BEN", quennet::Level::Info, "bench/quennet_bench.cpp", 42,
                                    "loaded {rows} rows from {table}"};
  return quennet::layout::format_json(rec, three_fields(i), quennet::layout::time_text_now()) +
         "\n";
}

void BM_QuennetRecordCallerCost(benchmark::State& state) {
  static const quennet::Logger logger = quennet::register_logger("BEN");
  std::int64_t i = 0;
  for (auto _ : state) {
    logger.log_at(quennet::Level::Info, "bench/quennet_bench.cpp", 42,
                  "loaded {rows} rows from {table}", three_fields(++i), quennet::ALL);
  }
  quennet::writer::drain(std::chrono::seconds(30));  // after the timed loop
}
BENCHMARK(BM_QuennetRecordCallerCost);

void BM_SpdlogAsyncCallerCost(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    spdlog::init_thread_pool(1 << 20, 1);
    auto l = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
        "peer", (bench_dir("spdlog-caller") / "peer.jsonl").string(), true);
    l->set_pattern("%v");
    return l;
  }();
  std::int64_t i = 0;
  const std::string ts = quennet::layout::time_text_now();
  for (auto _ : state) {
    ++i;
    logger->info(R"({{"ts":"{}","lvl":"I","sub":"BEN","file":"quennet_bench.cpp","line":42,)"
                 R"("msg":"loaded rows rows from table","elapsed_ms":{},"rows":{},"table":"{}"}})",
                 ts, 12.5, i, "sales_2026");
  }
}
BENCHMARK(BM_SpdlogAsyncCallerCost);

// Lines per second from the first queued line until the last is flushed into the file.
void BM_QuennetWriterRate(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < LINES_PER_ROUND; ++i) lines.push_back(sample_line(i));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("quennet-rate");
    quennet::writer::WriterOptions options;
    options.log_dir = [dir] { return std::optional(dir); };
    std::vector<quennet::writer::LogEntry> entries;
    entries.reserve(lines.size());
    for (const auto& l : lines) entries.push_back({std::nullopt, l, false, false});
    state.ResumeTiming();
    {
      quennet::writer::LogWriter writer(options);
      for (auto& e : entries) writer.write(std::move(e));
      writer.drain(std::chrono::seconds(60));
    }
    state.PauseTiming();
    bytes += fs::file_size(dir / "veltrane.jsonl");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_QuennetWriterRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole path: records logged by the caller and written by the writer thread.
void BM_QuennetLogToFileRate(benchmark::State& state) {
  static const quennet::Logger logger = quennet::register_logger("BEN");
  for (auto _ : state) {
    for (int i = 0; i < LINES_PER_ROUND; ++i)
      logger.log_at(quennet::Level::Info, "bench/quennet_bench.cpp", 42,
                    "loaded {rows} rows from {table}", three_fields(i), quennet::ALL);
    quennet::writer::drain(std::chrono::seconds(60));
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_QuennetLogToFileRate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogAsyncWriterRate(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < LINES_PER_ROUND; ++i) {
    std::string l = sample_line(i);
    l.pop_back();  // spdlog adds its own end of line
    lines.push_back(std::move(l));
  }
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("spdlog-rate");
    state.ResumeTiming();
    {
      auto pool = std::make_shared<spdlog::details::thread_pool>(LINES_PER_ROUND, 1);
      auto sink =
          std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "peer.jsonl").string(), true);
      auto logger = std::make_shared<spdlog::async_logger>("rate", sink, pool,
                                                           spdlog::async_overflow_policy::block);
      logger->set_pattern("%v");
      for (const auto& l : lines) logger->info(l);
      logger.reset();
      pool.reset();  // joins the worker once every queued line is written
    }
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_SpdlogAsyncWriterRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// One rotation of a full 50 MiB file of such lines: the pause the writer thread takes while the
// archive is compressed (queued lines wait meanwhile).
void BM_QuennetRotateFullFile(benchmark::State& state) {
  std::string chunk;
  for (int i = 0; i < 10'000; ++i) chunk += sample_line(i);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("rotation");
    {
      std::ofstream out(dir / "veltrane.jsonl", std::ios::binary);
      for (std::uint64_t n = 0; n < quennet::writer::ROTATION_SIZE_BYTES; n += chunk.size())
        out << chunk;
    }
    quennet::writer::WriterOptions options;
    options.log_dir = [dir] { return std::optional(dir); };
    quennet::writer::LogFile file(options);
    file.reopen(std::chrono::steady_clock::now());
    state.ResumeTiming();
    file.rotate(std::chrono::steady_clock::now());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(quennet::writer::ROTATION_SIZE_BYTES));
}
BENCHMARK(BM_QuennetRotateFullFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The process-wide logger writes into a private directory; the console is off as in a
  // production service that logs to its file only.
  ::setenv("VELTRANE_LOG_DIR", bench_dir("process").c_str(), 1);
  quennet::set_write_policy({{}, false, true});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spdlog::shutdown();
  fs::remove_all(bench_dir("process").parent_path());
  return 0;
}
