// A batch held by the prompt-injection check against a loopback Google that answers after
// 200 ms. The check must cost the batch no more than its own round trip: the guarded batch should
// take under 1.6 times the unguarded batch plus one check.
//
//   build/bench/guard_bench --benchmark_min_time=2
//
// Counters: guarded_ms and unguarded_ms per batch, check_ms for one check on its own, and
// ratio = guarded_ms / (unguarded_ms + check_ms).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "loopback_peer.h"
#include "ondrix/batch.h"
#include "ondrix/inference.h"
#include "security/injection_guard_internal.h"

using namespace ondrix;

namespace {

constexpr int BATCH = 8;
constexpr int DELAY_MS = 200;

struct Fakes : bench::LoopbackPeer {
  Fakes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(4 * BATCH); };
    server.set_tcp_nodelay(true);
    // with the default of five requests per connection, later batches reconnect and lose their
    // overlap (measured: 400 ms instead of 200 for eight requests)
    server.set_keep_alive_max_count(1000000);
    serve_custom_google_key();
    server.Post("/activities/ingest/v2",
                [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.Post(R"(/v1alpha/models/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(DELAY_MS));
      bool check = req.body.find("for prompt injection") != std::string::npos;
      res.set_content(
          std::string(R"({"candidates":[{"content":{"parts":[{"text":")") +
              (check ? "safe" : "a short answer") +
              R"("}]}}],"usageMetadata":{"promptTokenCount":120,"candidatesTokenCount":8}})",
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

// The delegator's first turn and further requests; a blank query leaves the batch unguarded.
std::vector<batch::PreparedRequest> make_batch(bool guarded) {
  std::vector<batch::PreparedRequest> out;
  LlmRequest first;
  first.prompt_key = "minimal_delegator_initial";
  first.prompt_params = Json{{"query", guarded ? "what is the average order value?" : " "},
                             {"current_datetime", "2026-01-02 03:04:05"},
                             {"can_edit_guidance", false},
                             {"behaviors", Json::object()}};
  first.args.agent_driver = "bench";
  out.push_back({PromptKey::minimal_delegator_initial, std::move(first), nullptr});
  for (int i = 1; i < BATCH; ++i) out.push_back(bench::message_request(i));
  return out;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int errors_in(const LlmBatchResponse& out) {
  int n = 0;
  for (const auto& r : out.responses) n += r.is_error;
  return n;
}

void BM_GuardedBatchAgainstProviderAt200ms(benchmark::State& state) {
  fakes();
  const Services& svc = default_services();
  veltrane::tasks::CancelToken cancel;
  batch::run_batch("bench-user", make_batch(true), svc, cancel);  // warm-up: keys, connections
  double guarded = 0, unguarded = 0, check = 0;
  int errors = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto g = batch::run_batch("bench-user", make_batch(true), svc, cancel);
    guarded += ms_since(t0);
    errors += errors_in(g) + !g.additional_reasoning;

    t0 = std::chrono::steady_clock::now();
    auto u = batch::run_batch("bench-user", make_batch(false), svc, cancel);
    unguarded += ms_since(t0);
    errors += errors_in(u);

    auto requests = make_batch(true);
    t0 = std::chrono::steady_clock::now();
    auto v = security::redteam::await_injection_guard(security::redteam::spawn_injection_guard(
        requests, "bench-user", *svc.keys->get("bench-user", cancel), nullptr, svc));
    check += ms_since(t0);
    errors += v.outcome != security::redteam::RedteamVerdict::Outcome::Safe;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["guarded_ms"] = guarded / n;
  state.counters["unguarded_ms"] = unguarded / n;
  state.counters["check_ms"] = check / n;
  state.counters["ratio"] = guarded / (unguarded + check);
  if (errors) state.SkipWithError("some requests or checks failed");
}

}  // namespace

BENCHMARK(BM_GuardedBatchAgainstProviderAt200ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_MAIN();
