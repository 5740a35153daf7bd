// IPC stream write and read-with-validation throughput for one record batch of 100,000 rows of
// the logs.clients shape, beside a plain memcpy of the same bytes.
//   build/bench/arrow_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "corvith/registry.h"

namespace arrow = veltrane::arrow;

namespace {

constexpr int ROWS = 100000;

arrow::RecordBatchPtr logs_clients_batch() {
  auto schema = veltrane::corvith::table_schema("logs.clients").value();
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  for (const auto& f : schema->fields()) builders.push_back(arrow::make_builder(f->type()).value());
  const char* levels[] = {"E", "W", "I", "D", "T"};
  const char* subs[] = {"DSK", "WBV", "ODX", "MRF"};
  for (int r = 0; r < ROWS; ++r) {
    for (std::size_t c = 0; c < schema->num_fields(); ++c) {
      const auto& f = *schema->field(c);
      auto& b = *builders[c];
      const std::string& name = f.name();
      switch (f.type()->id()) {
        case arrow::TypeId::Utf8: {
          auto& s = b.as<arrow::StringBuilder>();
          if (name == "msg") {
            s.append("request finished for dataset " + std::to_string(r % 977) + " after " +
                     std::to_string(r % 131) + " ms with status ok and nothing else to report");
          } else if (name == "lvl") {
            s.append(levels[r % 5]);
          } else if (name == "sub") {
            s.append(subs[r % 4]);
          } else if (name == "kind") {
            s.append("log");
          } else if (name == "file") {
            s.append("desktop/src/shell/commands.cpp");
          } else if (f.nullable() && (r + static_cast<int>(c)) % 3 == 0) {
            s.append_null();
          } else {
            s.append(name + "-" + std::to_string(r % 50) + "-7f3a9c2e-41d0-4b8e-9a51");
          }
          break;
        }
        case arrow::TypeId::Int64:
          if (f.nullable() && r % 4 == 0) {
            b.append_null();
          } else {
            b.as<arrow::Int64Builder>().append(r * 7 % 5000);
          }
          break;
        case arrow::TypeId::Float64:
          if (r % 5 == 0) {
            b.append_null();
          } else {
            b.as<arrow::Float64Builder>().append(r * 0.125);
          }
          break;
        case arrow::TypeId::Timestamp:
          b.as<arrow::TimestampBuilder>().append(1'765'000'000'000'000 + r * 1000LL);
          break;
        default:
          b.append_null();
          break;
      }
    }
  }
  std::vector<arrow::ArrayDataPtr> columns;
  for (auto& b : builders) columns.push_back(b->finish().value());
  return arrow::RecordBatch::make(schema, std::move(columns)).value();
}

const arrow::RecordBatchPtr& batch() {
  static const auto b = logs_clients_batch();
  return b;
}

const std::vector<std::uint8_t>& stream() {
  static const auto s = arrow::ipc::write_stream(batch()->schema(), {&batch(), 1}).value();
  return s;
}

void BM_IpcWrite(benchmark::State& state) {
  const auto& b = batch();
  for (auto _ : state) {
    arrow::ipc::BufferOutput out;
    out.reserve(stream().size());
    auto w = arrow::ipc::StreamWriter::open(out, b->schema()).value();
    if (!w->write(*b) || !w->finish()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
  state.counters["stream_bytes"] = static_cast<double>(stream().size());
}

void BM_IpcReadValidated(benchmark::State& state) {
  const auto& bytes = stream();
  for (auto _ : state) {
    auto r = arrow::ipc::read_stream(bytes);  // copies once, then verifies and validates everything
    if (!r || r->batches.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_IpcReadValidatedShared(benchmark::State& state) {
  auto shared = arrow::Buffer::from_vector(stream());
  for (auto _ : state) {
    auto r = arrow::ipc::read_stream(shared);  // no copy: the batch shares the caller's buffer
    if (!r || r->batches.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = stream();
  std::vector<std::uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_IpcWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcReadValidated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcReadValidatedShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
