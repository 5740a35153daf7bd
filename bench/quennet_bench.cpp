// Logging library figures beside spdlog's asynchronous file logger doing the same work:
//  - caller cost: one record with three extra fields, from building the fields to the queued
//    line, at 1 and at 8 calling threads (median over repetitions is the figure to compare);
//  - writer rate: callers hand over ready JSON lines and the writer thread gets them into a file;
//  - whole path: records logged by the callers and written into a file;
//  - rotation of a full file, reported on its own (spdlog's peer here never rotates).
// Every file is fresh and far below the rotation size, so no figure but the last one rotates.
//
//   build/bench/quennet_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "layout_internal.h"
#include "logger_internal.h"
#include "quennet/logger.h"
#include "writer_internal.h"

namespace {

namespace fs = std::filesystem;
namespace writer = quennet::writer;
constexpr int LINES_PER_ROUND = 200'000;
// A fixed count per thread keeps 8 callers' records within spdlog's queue (and ours in memory).
constexpr int CALLS_PER_THREAD = 100'000;
constexpr std::size_t SPDLOG_QUEUE = 1 << 20;

const fs::path& bench_root() {
  static const fs::path root =
      fs::temp_directory_path() / ("quennet-bench-" + std::to_string(::getpid()));
  return root;
}

fs::path bench_dir(const std::string& name) {
  fs::path dir = bench_root() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

writer::WriterOptions no_rotation(const fs::path& dir) {
  writer::WriterOptions options;
  options.log_dir = [dir] { return std::optional(dir); };
  options.rotation_size = std::numeric_limits<std::uint64_t>::max();
  return options;
}

quennet::ExtraMap three_fields(std::int64_t i) {
  quennet::ExtraMap extra;
  extra.emplace("rows", i);
  extra.emplace("table", "sales_2026");
  extra.emplace("elapsed_ms", 12.5);
  return extra;
}

constexpr std::string_view FILE_NAME = "bench/quennet_bench.cpp";
constexpr std::string_view MESSAGE = "loaded {rows} rows from {table}";

// The JSON line both writers put into their file.
std::string sample_line(std::int64_t i) {
  const quennet::layout::Record rec{"BEN", quennet::Level::Info, FILE_NAME, 42, MESSAGE};
  return quennet::layout::format_json(rec, three_fields(i), quennet::layout::time_text_now()) +
         "\n";
}

// spdlog formats the time of day on its worker from the time the caller captured; the caller
// formats the rest of the same line from the same three values.
constexpr const char* SPDLOG_PATTERN = R"({"ts":"%H:%M:%S.%f",%v)";
template <typename Logger>
void spdlog_record(Logger& logger, std::int64_t i) {
  logger.info(R"("lvl":"I","sub":"BEN","file":"quennet_bench.cpp","line":42,)"
              R"("msg":"loaded rows rows from table","elapsed_ms":{},"rows":{},"table":"{}"}})",
              12.5, i, "sales_2026");
}

// Our pipeline as Logger::log_at runs it, feeding a writer of its own into a fresh file.
class BenchOutlet final : public quennet::detail::EntryOutlet {
 public:
  explicit BenchOutlet(const fs::path& dir) : writer_(no_rotation(dir)) {}
  void write(const std::optional<std::string_view>& console,
             const std::optional<std::string_view>& json, bool is_error,
             bool flush) noexcept override {
    writer_.write_lines(console, json, is_error, flush);
  }
  bool drain() { return writer_.drain(std::chrono::seconds(120)); }

 private:
  writer::LogWriter writer_;
};

class NoIngest final : public quennet::detail::IngestOutlet {
 public:
  bool enabled() const noexcept override { return false; }
  void push_log(std::uint8_t, std::string_view, std::string_view, std::uint32_t, std::string_view,
                std::string_view, const quennet::ExtraMap&,
                const quennet::ExtraMap&) noexcept override {}
};

struct BenchCore {
  explicit BenchCore(const fs::path& dir) : out(dir), core(out, ingest) {
    core.set_write_policy({{}, false, true});  // file only, as a production service logs
  }
  BenchOutlet out;
  NoIngest ingest;
  quennet::detail::LogCore core;
};

void log_record(quennet::detail::LogCore& core, std::int64_t i) {
  core.log_at("BEN", quennet::Level::Info, FILE_NAME, 42, MESSAGE, three_fields(i), quennet::ALL);
}

void BM_QuennetCallerCost(benchmark::State& state) {
  static BenchCore* bench = new BenchCore(bench_dir("quennet-caller"));
  std::int64_t i = 0;
  for (auto _ : state) log_record(bench->core, ++i);
  bench->out.drain();  // after the timed loop, so the next repetition starts from an empty queue
}
BENCHMARK(BM_QuennetCallerCost)->Iterations(CALLS_PER_THREAD)->Threads(1)->Threads(8);

void BM_SpdlogAsyncCallerCost(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    spdlog::init_thread_pool(SPDLOG_QUEUE, 1);
    auto l = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
        "peer", (bench_dir("spdlog-caller") / "peer.jsonl").string(), true);
    l->set_pattern(SPDLOG_PATTERN);
    return l;
  }();
  std::int64_t i = 0;
  for (auto _ : state) spdlog_record(*logger, ++i);
  // After the timed loop: an empty queue for the next repetition, so no caller ever waits for
  // room (that would be the writer's rate, not the caller's cost).
  while (spdlog::thread_pool()->queue_size() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_SpdlogAsyncCallerCost)->Iterations(CALLS_PER_THREAD)->Threads(1)->Threads(8);

// The parts of the caller's cost, one thread: building the three fields, formatting the line into
// a reused buffer (with the time text, as the pipeline makes it), and handing a ready line to the
// writer. bench/quennet_call_bench times whole calls alone, as callers see them.
void BM_PartBuildExtras(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(three_fields(++i));
}
BENCHMARK(BM_PartBuildExtras);

void BM_PartFormatJsonLine(benchmark::State& state) {
  const quennet::layout::Record rec{"BEN", quennet::Level::Info, FILE_NAME, 42, MESSAGE};
  const quennet::ExtraMap extra = three_fields(7);
  std::string line;
  for (auto _ : state) {
    line.clear();
    quennet::layout::append_json_line(line, rec, extra, quennet::layout::TimeText::now());
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_PartFormatJsonLine);

void BM_PartTimeText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quennet::layout::TimeText::now());
}
BENCHMARK(BM_PartTimeText);

void BM_PartQueueLine(benchmark::State& state) {
  static BenchOutlet* out = new BenchOutlet(bench_dir("quennet-queue"));
  const std::string line = sample_line(7);
  for (auto _ : state) out->write(std::nullopt, line, false, false);
  out->drain();
}
BENCHMARK(BM_PartQueueLine)->Iterations(CALLS_PER_THREAD);

std::vector<std::string> sample_lines(bool with_newline) {
  std::vector<std::string> lines;
  for (int i = 0; i < LINES_PER_ROUND; ++i) {
    std::string l = sample_line(i);
    if (!with_newline) l.pop_back();  // spdlog adds its own end of line
    lines.push_back(std::move(l));
  }
  return lines;
}

// Lines per second from handing over the first ready line (a copy, as spdlog takes one) until the
// last is in the file and the writer has ended.
void BM_QuennetWriterRate(benchmark::State& state) {
  const std::vector<std::string> lines = sample_lines(true);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("quennet-rate");
    state.ResumeTiming();
    {
      writer::LogWriter w(no_rotation(dir));
      for (const auto& l : lines) w.write_lines(std::nullopt, l, false, false);
    }  // the destructor writes what is queued, flushes and joins the thread
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_QuennetWriterRate)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<spdlog::async_logger> spdlog_file_logger(
    const fs::path& dir, std::shared_ptr<spdlog::details::thread_pool>& pool, const char* pattern) {
  pool = std::make_shared<spdlog::details::thread_pool>(LINES_PER_ROUND, 1);
  auto sink =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "peer.jsonl").string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("rate", std::move(sink), pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(pattern);
  return logger;
}

void BM_SpdlogAsyncWriterRate(benchmark::State& state) {
  const std::vector<std::string> lines = sample_lines(false);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("spdlog-rate");
    state.ResumeTiming();
    {
      std::shared_ptr<spdlog::details::thread_pool> pool;
      auto logger = spdlog_file_logger(dir, pool, "%v");
      for (const auto& l : lines) logger->info(l);
      logger.reset();
      pool.reset();  // joins the worker once every queued line is written; the sink closes last
    }
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_SpdlogAsyncWriterRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole path: records built and logged by the caller, written by the writer thread.
void BM_QuennetLogToFileRate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("quennet-path");
    state.ResumeTiming();
    {
      BenchCore bench(dir);
      for (int i = 0; i < LINES_PER_ROUND; ++i) log_record(bench.core, i);
    }
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_QuennetLogToFileRate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogLogToFileRate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir("spdlog-path");
    state.ResumeTiming();
    {
      std::shared_ptr<spdlog::details::thread_pool> pool;
      auto logger = spdlog_file_logger(dir, pool, SPDLOG_PATTERN);
      for (int i = 0; i < LINES_PER_ROUND; ++i) spdlog_record(*logger, i);
      logger.reset();
      pool.reset();
    }
  }
  state.SetItemsProcessed(state.iterations() * LINES_PER_ROUND);
}
BENCHMARK(BM_SpdlogLogToFileRate)->Unit(benchmark::kMillisecond)->UseRealTime();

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
      for (std::uint64_t n = 0; n < writer::ROTATION_SIZE_BYTES; n += chunk.size()) out << chunk;
    }
    writer::WriterOptions options;
    options.log_dir = [dir] { return std::optional(dir); };
    writer::LogFile file(options);
    file.reopen(std::chrono::steady_clock::now());
    state.ResumeTiming();
    file.rotate(std::chrono::steady_clock::now());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(writer::ROTATION_SIZE_BYTES));
}
BENCHMARK(BM_QuennetRotateFullFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  spdlog::shutdown();
  fs::remove_all(bench_root());
  return 0;
}
