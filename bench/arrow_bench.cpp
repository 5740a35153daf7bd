// IPC stream write and read-with-validation time for one record batch of 100,000 rows of the
// logs.clients shape, with all text ASCII (/0) or every text value non-ASCII (/1), beside plain
// copies of the same bytes. Write and read reuse their memory across iterations, as a sink that
// keeps its buffer does, so the figures measure encoding and validation rather than the kernel
// handing out fresh pages; the copying read and the fresh-memory copy show that cost apart.
//   build/bench/arrow_bench --benchmark_counters_tabular=true
// The same streams for a peer reader (bench/arrow_peer.py):
//   build/bench/arrow_bench --write-streams=DIR
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/builder.h"
#include "arrow/ipc.h"
#include "corvith/registry.h"

namespace arrow = veltrane::arrow;

namespace {

constexpr int ROWS = 100000;
constexpr int TEXT_MIXES = 2;  // 0: ASCII only, 1: every text value non-ASCII

// Non-ASCII text of two-, three- and four-byte characters, as user-facing text in logs has.
std::string text_value(bool non_ascii, std::string ascii, std::string_view other) {
  if (!non_ascii) return ascii;
  return std::string(other) + ascii;
}

arrow::RecordBatchPtr logs_clients_batch(bool non_ascii) {
  auto schema = veltrane::corvith::table_schema("logs.clients").value();
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  for (const auto& f : schema->fields()) builders.push_back(arrow::make_builder(f->type()).value());
  const char* levels[] = {"E", "W", "I", "D", "T"};
  const char* subs[] = {"DSK", "WBV", "ODX", "MRF"};
  const std::string_view accents[] = {"\u00e9", "\u00fc", "\u00df", "\u0142"};
  for (int r = 0; r < ROWS; ++r) {
    for (std::size_t c = 0; c < schema->num_fields(); ++c) {
      const auto& f = *schema->field(c);
      auto& b = *builders[c];
      const std::string& name = f.name();
      switch (f.type()->id()) {
        case arrow::TypeId::Utf8: {
          auto& s = b.as<arrow::StringBuilder>();
          if (name == "msg") {
            if (non_ascii)
              s.append("Anfrage f\u00fcr Datensatz \u00ab" + std::to_string(r % 977) +
                       "\u00bb nach " + std::to_string(r % 131) +
                       " ms beendet \u2014 Status \u2713, nichts weiter zu melden \U0001F4CA");
            else
              s.append("request finished for dataset " + std::to_string(r % 977) + " after " +
                       std::to_string(r % 131) + " ms with status ok and nothing else to report");
          } else if (name == "lvl") {
            s.append(text_value(non_ascii, levels[r % 5], accents[r % 4]));
          } else if (name == "sub") {
            s.append(text_value(non_ascii, subs[r % 4], accents[r % 4]));
          } else if (name == "kind") {
            s.append(text_value(non_ascii, "log", "\u00e9"));
          } else if (name == "file") {
            s.append(text_value(non_ascii, "desktop/src/shell/commands.cpp",
                                "\u65e5\u672c/\u00fcbersicht/"));
          } else if (f.nullable() && (r + static_cast<int>(c)) % 3 == 0) {
            s.append_null();
          } else {
            s.append(text_value(non_ascii,
                                name + "-" + std::to_string(r % 50) + "-7f3a9c2e-41d0-4b8e-9a51",
                                "\u5229\u7528\u8005-"));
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

const arrow::RecordBatchPtr& batch(int mix) {
  static const arrow::RecordBatchPtr b[TEXT_MIXES] = {logs_clients_batch(false),
                                                      logs_clients_batch(true)};
  return b[mix];
}

const std::vector<std::uint8_t>& stream(int mix) {
  static const std::vector<std::uint8_t> s[TEXT_MIXES] = {
      arrow::ipc::write_stream(batch(0)->schema(), {&batch(0), 1}).value(),
      arrow::ipc::write_stream(batch(1)->schema(), {&batch(1), 1}).value()};
  return s[mix];
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_IpcWrite(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  const auto& b = batch(mix);
  arrow::ipc::BufferOutput out;
  out.reserve(stream(mix).size());
  for (auto _ : state) {
    out.clear();
    auto w = arrow::ipc::StreamWriter::open(out, b->schema()).value();
    if (!w->write(*b) || !w->finish()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.bytes().data());
  }
  set_bytes(state, stream(mix).size());
}

// The figure to hold against a peer reader: the stream is in memory, the batch shares it, and
// every flatbuffer, offset and text value is checked.
void BM_IpcReadValidated(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  auto shared = arrow::Buffer::from_vector(stream(mix));
  for (auto _ : state) {
    auto r = arrow::ipc::read_stream(shared);
    if (!r || r->batches.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, stream(mix).size());
}

// The span overload copies the stream into new memory first: compare with BM_MemcpyFresh.
void BM_IpcReadCopyValidated(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  const auto& bytes = stream(mix);
  for (auto _ : state) {
    auto r = arrow::ipc::read_stream(bytes);
    if (!r || r->batches.size() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, bytes.size());
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = stream(0);
  std::vector<std::uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes.size());
}

// A copy into memory the process has not touched yet: most of its time is page faults.
void BM_MemcpyFresh(benchmark::State& state) {
  const auto& bytes = stream(0);
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[bytes.size()]);
    std::memcpy(dst.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes.size());
}

BENCHMARK(BM_IpcWrite)->Unit(benchmark::kMicrosecond)->DenseRange(0, TEXT_MIXES - 1);
BENCHMARK(BM_IpcReadValidated)->Unit(benchmark::kMicrosecond)->DenseRange(0, TEXT_MIXES - 1);
BENCHMARK(BM_IpcReadCopyValidated)->Unit(benchmark::kMicrosecond)->DenseRange(0, TEXT_MIXES - 1);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMicrosecond);

bool write_streams(const std::string& dir) {
  for (int mix = 0; mix < TEXT_MIXES; ++mix) {
    std::ofstream out(dir + "/logs_clients_" + std::to_string(mix) + ".arrows", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream(mix).data()),
              static_cast<std::streamsize>(stream(mix).size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view WRITE_STREAMS = "--write-streams=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(WRITE_STREAMS))
    return write_streams(std::string(argv[1] + WRITE_STREAMS.size())) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
