// Caller cost of ActivitySink::submit: what a thread pays to hand over one finished record (target
// under 1 µs). The record is built beforehand; the timed part is the hand-over alone: the row of
// agent.activities, the queue offer
// and the row's push into the running activity stream. Loopback fakes take the uploads and the
// ingestion posts, and each burst of 5000 stays below the queue's 10000, so no record is dropped
// while timed.
//
//   build/bench/activity_bench   (20 bursts per case; the time shown is per submit)
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "activity/sink.h"
#include "activity/stream.h"
#include "mirefold/auth_token.h"

using namespace ondrix;
using namespace ondrix::activity;

namespace {

constexpr int BURST = 5000;

struct FakeApi {
  httplib::Server server;
  std::thread thread;
  std::atomic<long> received{0};
  int port = 0;
  FakeApi() {
    server.Post("/activities/ingest/v2", [this](const httplib::Request& req, httplib::Response&) {
      received += static_cast<long>(req.files.size()) - 1;
    });
    server.Post("/ingest",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FakeApi() {
    server.stop();
    thread.join();
  }
};

FakeApi& fake() {
  static auto* f = new FakeApi();
  return *f;
}

AgentActivity sample(int i) {
  AgentActivity a;
  a.data.activity_id = "bench-" + std::to_string(i);
  a.data.activity_type = "tool_call";
  a.data.agent_driver = "tool_call";
  a.data.started_at = 1.7e9;
  a.data.completed_at = 1.7e9 + 0.5;
  a.data.duration_ns = 500000000;
  a.data.metadata = Json{{"tool_call", "run_sql"}, {"input_tokens", 120}, {"is_error", false}};
  return a;
}

void run(benchmark::State& state, ActivitySink& sink) {
  long done = 0;
  for (auto _ : state) {
    std::vector<AgentActivity> records;
    records.reserve(BURST);
    for (int i = 0; i < BURST; ++i) records.push_back(sample(i));
    auto start = std::chrono::steady_clock::now();
    for (auto& r : records) sink.submit(std::move(r));
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / BURST);
    done += BURST;
    // Let the worker empty the queue before the next timed burst.
    while (fake().received.load() < done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_SubmitUploadOnly(benchmark::State& state) {
  static UploadSink* sink = [] {
    SinkConfig c;
    c.upload.api_base = "http://127.0.0.1:" + std::to_string(fake().port);
    c.upload.client = veltrane::http::make_client();
    c.upload.clock = &veltrane::tasks::real_clock();
    c.flush_interval = std::chrono::milliseconds(20);
    c.stream_rows = false;
    return new UploadSink(std::move(c));
  }();
  fake().received = 0;
  run(state, *sink);
}
BENCHMARK(BM_SubmitUploadOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

// The process-wide sink as the library uses it, its activity stream running.
void BM_SubmitWithRow(benchmark::State& state) {
  const std::string base = "http://127.0.0.1:" + std::to_string(fake().port);
  ::setenv("VELTRANE_OVERRIDE_PRODUCT_API_BASE", base.c_str(), 1);
  ::setenv("VELTRANE_OVERRIDE_INGEST_URL", base.c_str(), 1);
  (void)veltrane::mirefold::auth_token::set_auth_token("bench-token");
  ActivitySink& sink = activity_sink();
  while (!activity_stream_handle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fake().received = 0;
  run(state, sink);
}
BENCHMARK(BM_SubmitWithRow)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

// The row form alone, made and dropped, for telling its share of the hand-over apart.
void BM_RowForm(benchmark::State& state) {
  AgentActivity a = sample(1);
  for (auto _ : state) benchmark::DoNotOptimize(activity_row(a));
}
BENCHMARK(BM_RowForm)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
