// The LLM pipeline against a loopback provider: a batch of 64 requests whose provider answers
// after 200 ms must finish in well under 300 ms (the requests overlap), and the pipeline's own
// cost per request (everything but the provider's wait) must stay below 1 ms.
//
//   build/bench/ondrix_bench --benchmark_min_time=2
//
// Counters: wall_ms per batch, cpu_us_per_req (process CPU time, fake servers included, so an
// upper bound of the pipeline's cost), peak_rss_mb (whole process).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "loopback_peer.h"
#include "ondrix/batch.h"
#include "ondrix/inference.h"

using namespace ondrix;

namespace {

constexpr int BATCH = 64;

struct Fakes : bench::LoopbackPeer {
  std::atomic<int> delay_ms{200};

  Fakes() {
    // one server thread per in-flight request, as a real provider would serve them
    server.new_task_queue = [] { return new httplib::ThreadPool(2 * BATCH + 8); };
    // without it the fake's head and body wait out the client's delayed ACK (~40 ms)
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    serve_custom_google_key();
    server.Post(R"(/v1alpha/models/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      if (int d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      res.set_content(
          R"({"candidates":[{"content":{"parts":[{"text":"a short answer"}]}}],"usageMetadata":{"promptTokenCount":120,"candidatesTokenCount":8}})",
          "application/json");
    });
    bind();
    start();
  }
};

Fakes& fakes() {
  static Fakes* f = new Fakes();
  return *f;
}

std::vector<batch::PreparedRequest> make_batch() {
  std::vector<batch::PreparedRequest> out;
  for (int i = 0; i < BATCH; ++i) out.push_back(bench::message_request(i));
  return out;
}

double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_batches(benchmark::State& state, int delay) {
  fakes().delay_ms = delay;
  const Services& svc = default_services();
  veltrane::tasks::CancelToken cancel;
  // warm-up: key fetch, connection set-up
  batch::run_batch("bench-user", make_batch(), svc, cancel);
  double wall_total = 0, cpu_total = 0;
  int errors = 0;
  for (auto _ : state) {
    auto requests = make_batch();
    double cpu0 = process_cpu_us();
    auto t0 = std::chrono::steady_clock::now();
    auto out = batch::run_batch("bench-user", std::move(requests), svc, cancel);
    auto t1 = std::chrono::steady_clock::now();
    cpu_total += process_cpu_us() - cpu0;
    wall_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    for (const auto& r : out.responses) {
      if (r.is_error && !errors && !r.errors.empty())
        std::fprintf(stderr, "first error: %s\n",
                     r.errors.back().error_message.value_or("").c_str());
      errors += r.is_error;
    }
    benchmark::DoNotOptimize(out);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = wall_total / n;
  state.counters["cpu_us_per_req"] = cpu_total / n / BATCH;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["errors"] = errors;
  if (errors) state.SkipWithError("some requests failed");
}

void BM_Batch64ProviderAt200ms(benchmark::State& state) { run_batches(state, 200); }
void BM_Batch64ProviderInstant(benchmark::State& state) { run_batches(state, 0); }

}  // namespace

BENCHMARK(BM_Batch64ProviderAt200ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Batch64ProviderInstant)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK_MAIN();
