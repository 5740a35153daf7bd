// Ingestion library figures: the caller's cost of one log record with the log sink installed,
// rows per second from a log record to a compressed upload body on one core, and the bytes on
// the wire per row for a realistic mix of records.
//
//   mirefold_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/log_record.h"
#include "corvith/registry.h"
#include "mirefold/arrow_sink.h"
#include "mirefold/auth_token.h"
#include "mirefold/entry_batch.h"
#include "mirefold/ingest.h"
#include "mirefold/ipc_stream.h"
#include "mirefold/sender.h"
#include "quennet/ingest.h"
#include "quennet/logger.h"

using namespace veltrane;

namespace {

constexpr std::size_t BATCH_ROWS = 512;

const char* const MESSAGES[] = {
    "Python server health check passed", "request finished",
    "loaded {rows} rows from dataset",   "Failed to connect to the service: connection refused",
    "Frontend signaled ready",
};
const char* const PATHS[] = {"/api/chat", "/api/datasets", "/health", "/api/query/run"};

// The desktop program's seven client fields, merged into every record's extras.
const quennet::ExtraMap& client_fields() {
  static const quennet::ExtraMap fields = {
      {"machine_id", "4f3c2a9e1b7d4c0a8e6f5d3b2a1c0e9f"},
      {"machine_id_readable", "quiet-river-42"},
      {"version", "0.1.624"},
      {"git_sha", "c8f75da"},
      {"os", "linux"},
      {"arch", "x86_64"},
      {"hostname", "workstation"},
  };
  return fields;
}

// A realistic record: a message, a few extras, and the desktop's client fields merged in.
quennet::ExtraMap realistic_extra(std::int64_t i) {
  quennet::ExtraMap e = client_fields();
  if (i % 3 == 0) {
    e.emplace("method", "GET");
    e.emplace("path", PATHS[i % 4]);
    e.emplace("status", 200 + (i % 7 == 0 ? 300 : 0));
    e.emplace("latency_ms", 12.5 + static_cast<double>(i % 100));
  } else {
    e.emplace("rows", i);
  }
  return e;
}

// The row push_log builds from the extras the logger hands it.
quennet::ingest::RowEntry realistic_row(std::int64_t i, const quennet::ExtraMap& extra) {
  return quennet::ingest::make_log_row(static_cast<std::uint8_t>(i % 4), "DSK",
                                       "desktop/src/commands.cpp", 40 + i % 200, MESSAGES[i % 5],
                                       i % 3 == 0 ? "http" : "default", extra);
}

// The log sink installed with an upload that only counts, so the consumer keeps up as well as
// it can; what is measured is the caller's side.
void install_counting_sink() {
  static const bool installed = [] {
    auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
    mirefold::ArrowSinkSettings settings;
    settings.name = "log";
    static std::atomic<std::uint64_t> uploaded{0};
    mirefold::ArrowDispatch dispatch = [](std::span<const std::uint8_t> bytes) {
      uploaded += bytes.size();
      return mirefold::DispatchResult{};
    };
    return mirefold::start_arrow_sink(mirefold::MirefoldRuntime::create().value(),
                                      mirefold::arrow_link::fixed_schema_source(schema), dispatch,
                                      settings);
  }();
  (void)installed;
}

void BM_LogRecordCallerCost(benchmark::State& state) {
  install_counting_sink();
  quennet::set_write_policy({{}, false, false});  // what the desktop program sets: sink only
  quennet::set_client_fields(client_fields());
  auto handle = *mirefold::detail::log_sink_handle();
  const auto dropped_before = handle.queue_dropped();
  std::int64_t i = 0;
  for (auto _ : state) {
    quennet::write_log("DSK", quennet::Level::Info, "desktop/src/commands.cpp", 42,
                       "loaded {rows} rows", {{"rows", i}, {"path", "/api/chat"}, {"status", 200}},
                       quennet::ALL);
    ++i;
  }
  state.counters["dropped_share"] =
      static_cast<double>(handle.queue_dropped() - dropped_before) / static_cast<double>(i);
}
BENCHMARK(BM_LogRecordCallerCost)->Threads(1)->UseRealTime();

// push_log's own share: building the row and queueing it.
void BM_PushLogCallerCost(benchmark::State& state) {
  install_counting_sink();
  std::int64_t i = 0;
  for (auto _ : state) {
    quennet::ingest::push_log(2, "DSK", "desktop/src/commands.cpp", 42, "loaded 5 rows", "default",
                              {{"rows", i++}, {"status", 200}});
  }
}
BENCHMARK(BM_PushLogCallerCost)->UseRealTime();

// Building the row alone, without the queue: the share of push_log that is not the hand-off.
void BM_MakeLogRow(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    auto row =
        quennet::ingest::make_log_row(2, "DSK", "desktop/src/commands.cpp", 42, "loaded 5 rows",
                                      "default", {{"rows", i++}, {"status", 200}});
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_MakeLogRow);

// One core: records to rows, rows to a record batch, the batch to an IPC stream, the stream to
// one zstd frame at level 3.
void BM_RowsToCompressedBody(benchmark::State& state) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  mirefold::EntryBatch batch(schema);
  std::int64_t rows = 0, bytes = 0, i = 0;
  std::vector<quennet::ExtraMap> extras(BATCH_ROWS);
  for (auto _ : state) {
    // The caller's extras exist before push_log; building them is not the library's cost.
    state.PauseTiming();
    for (std::size_t r = 0; r < BATCH_ROWS; ++r) extras[r] = realistic_extra(i + r);
    state.ResumeTiming();
    for (std::size_t r = 0; r < BATCH_ROWS; ++r, ++i) batch.push(realistic_row(i, extras[r]));
    auto rb = batch.finish().value();
    auto ipc = mirefold::write_ipc(schema, *rb).value();
    auto body = mirefold::ingest_http::compress_zstd(ipc, 3).value();
    benchmark::DoNotOptimize(body.data());
    rows += BATCH_ROWS;
    bytes += static_cast<std::int64_t>(body.size());
  }
  state.SetItemsProcessed(rows);
  state.counters["wire_bytes_per_row"] = static_cast<double>(bytes) / static_cast<double>(rows);
}
BENCHMARK(BM_RowsToCompressedBody)->Unit(benchmark::kMillisecond);

// The plain columnar peer of BM_RowsToCompressedBody: each call's values appended straight into
// the table's builders (fixed columns by position, the nullable ones looked up in the extras),
// then the same finish, IPC stream and zstd frame.
class PlainColumns {
 public:
  explicit PlainColumns(const arrow::SchemaPtr& schema) : schema_(schema) {
    for (std::size_t c = 0; c < schema->num_fields(); ++c) {
      const auto& field = schema->field(c);
      builders_.push_back(std::move(*arrow::make_builder(field->type())));
      names_.push_back(field->name());
      fixed_.push_back(!field->nullable());
    }
  }

  void append(std::uint8_t level, std::string_view sub, std::string_view file, std::uint32_t line,
              std::string_view msg, std::string_view kind, const quennet::ExtraMap& extra) {
    namespace record = veltrane::base::log_record;
    const auto now = std::chrono::system_clock::now();
    const char lvl[] = {"EWIDT"[level], 0};
    for (std::size_t c = 0; c < builders_.size(); ++c) {
      arrow::ArrayBuilder& b = *builders_[c];
      const std::string& name = names_[c];
      if (fixed_[c]) {
        if (name == record::RECORDED_AT) {
          b.as<arrow::TimestampBuilder>().append(
              std::chrono::duration_cast<record::RecordedAtUnit>(now.time_since_epoch()).count());
        } else if (name == record::SOURCE_LINE) {
          b.as<arrow::Int64Builder>().append(line);
        } else {
          b.as<arrow::StringBuilder>().append(name == record::KIND          ? kind
                                              : name == record::LEVEL       ? std::string_view(lvl)
                                              : name == record::SUBSYSTEM   ? sub
                                              : name == record::SOURCE_FILE ? file
                                                                            : msg);
        }
        continue;
      }
      auto it = extra.find(name);
      if (it == extra.end() || it->second.is_null()) {
        b.append_null();
      } else if (b.type()->id() == arrow::TypeId::Int64) {
        b.as<arrow::Int64Builder>().append(it->second.get<std::int64_t>());
      } else if (b.type()->id() == arrow::TypeId::Float64) {
        b.as<arrow::Float64Builder>().append(it->second.get<double>());
      } else {
        b.as<arrow::StringBuilder>().append(it->second.get_ref<const std::string&>());
      }
    }
    ++rows_;
  }

  arrow::RecordBatchPtr finish() {
    std::vector<arrow::ArrayDataPtr> columns;
    for (auto& b : builders_) columns.push_back(b->finish().value());
    auto batch =
        arrow::RecordBatch::make(schema_, static_cast<std::int64_t>(rows_), std::move(columns));
    rows_ = 0;
    return batch.value();
  }

 private:
  arrow::SchemaPtr schema_;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
  std::vector<std::string> names_;
  std::vector<bool> fixed_;
  std::size_t rows_ = 0;
};

void BM_PlainColumnsToCompressedBody(benchmark::State& state) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  PlainColumns columns(schema);
  std::int64_t rows = 0, i = 0;
  std::vector<quennet::ExtraMap> extras(BATCH_ROWS);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t r = 0; r < BATCH_ROWS; ++r) extras[r] = realistic_extra(i + r);
    state.ResumeTiming();
    for (std::size_t r = 0; r < BATCH_ROWS; ++r, ++i) {
      columns.append(static_cast<std::uint8_t>(i % 4), "DSK", "desktop/src/commands.cpp",
                     static_cast<std::uint32_t>(40 + i % 200), MESSAGES[i % 5],
                     i % 3 == 0 ? "http" : "default", extras[r]);
    }
    auto rb = columns.finish();
    auto ipc = mirefold::write_ipc(schema, *rb).value();
    auto body = mirefold::ingest_http::compress_zstd(ipc, 3).value();
    benchmark::DoNotOptimize(body.data());
    rows += BATCH_ROWS;
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_PlainColumnsToCompressedBody)->Unit(benchmark::kMillisecond);

// Spool appends (one 512-row batch each, flushed to the file) beside a plain write() of the same
// bytes to a file on the same disk.
std::filesystem::path spool_bench_dir() {
  static const auto dir =
      std::filesystem::temp_directory_path() / ("mirefold-bench-" + std::to_string(::getpid()));
  return dir;
}

arrow::RecordBatchPtr realistic_batch(const arrow::SchemaPtr& schema) {
  mirefold::EntryBatch batch(schema);
  for (std::size_t r = 0; r < BATCH_ROWS; ++r)
    batch.push(realistic_row(static_cast<std::int64_t>(r), realistic_extra(r)));
  return batch.finish().value();
}

void BM_SpoolAppend(benchmark::State& state) {
  (void)mirefold::auth_token::set_auth_token_inner("bench-token");
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  const mirefold::SchemaInfo info{schema, mirefold::schema_hash(*schema).value(), 0};
  auto rb = realistic_batch(schema);
  mirefold::SenderSettings settings;
  settings.base_url = "http://127.0.0.1:9";
  settings.spool_dir = spool_bench_dir() / "spool";
  settings.max_size = std::uint64_t{1} << 40;  // one file for the whole run
  settings.dispatch_interval_ms = 3600000;
  auto sender =
      mirefold::MirefoldSender::create(settings, mirefold::MirefoldRuntime::create().value())
          .value();
  std::int64_t bytes = 0;
  const auto before = mirefold::ipc_stream::write_stream_bytes(schema, std::span(&rb, 1))->size();
  for (auto _ : state) {
    if (!mirefold::sender::write_to_spool(sender, "logs.clients", "", info, std::span(&rb, 1)))
      state.SkipWithError("append failed");
    bytes += static_cast<std::int64_t>(before);
  }
  state.SetBytesProcessed(bytes);
  std::filesystem::remove_all(settings.spool_dir);
}
BENCHMARK(BM_SpoolAppend)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  auto schema = corvith::table_schema(corvith::LOGS_CLIENTS_TABLE).value();
  auto rb = realistic_batch(schema);
  const auto bytes = mirefold::write_ipc(schema, *rb).value();
  std::filesystem::create_directories(spool_bench_dir());
  const auto path = spool_bench_dir() / "plain";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::int64_t total = 0;
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write failed");
    total += static_cast<std::int64_t>(bytes.size());
  }
  ::close(fd);
  std::filesystem::remove(path);
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PlainWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
