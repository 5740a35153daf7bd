// Caller cost of ActivitySink::submit: what a thread pays to hand over one finished record.
// Targets: a small record at most 1.5 µs, an LLM-call record (bench/llm_call_activity.json, the
// same record bench/activity_submit.py submits from Python) at most 4 µs. The timed part is the
// hand-over alone: the metadata's text (for a record whose metadata is a tree), the row of
// agent.activities, the queue offer and the row's push into the running activity stream.
// The library's own model-call records come with their metadata written where they are made,
// from the call's values (BM_SubmitLlmCallWritten*); BM_SubmitLlmCall* hands over the same
// record with its metadata as a tree, as any other caller may. BM_MakeLlmCallMetadata sets the
// making of the one against the other, and `loop_cpu_ns` counts making and hand-over together.
// BM_Submit* builds a burst's records beforehand, so each hand-over meets a record that left the
// cache long ago; BM_Submit*Warm builds each record just before its hand-over, as the pipeline
// does. Loopback fakes take the uploads and the ingestion posts, and each burst of 5000 stays
// below the queue's 10000, so no record is dropped while timed.
//
//   build/bench/activity_bench --benchmark_filter=BM_   (20 bursts per case; time per submit)
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "activity/sink.h"
#include "activity/stream.h"
#include "activity/written.h"
#include "mirefold/auth_token.h"
#include "quennet/logger.h"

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

AgentActivity small_record(int i) {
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

// The record of one model call, as the pipeline's activity summary hands it back to the service.
AgentActivity llm_call_fields(int i, bool with_metadata) {
  static const Json fields = [] {
    std::ifstream in(LLM_CALL_ACTIVITY);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  }();
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!fields.contains(k)) return std::nullopt;
    return fields[k].get<std::string>();
  };
  AgentActivity a;
  auto& d = a.data;
  d.activity_id = "llm-" + std::to_string(i);
  d.activity_type = fields["activity_type"];
  d.agent_driver = d.activity_type;
  d.started_at = fields["started_at"];
  d.completed_at = fields["completed_at"].get<double>();
  d.duration_ns = fields["duration_ns"].get<std::int64_t>();
  d.credits = fields["credits"];
  d.dataset_id = text("dataset_id");
  d.model = text("model");
  d.provider = text("provider");
  d.prompt_key = text("prompt_key");
  d.query = text("query");
  d.is_error = false;
  a.chat_id = text("chat_id");
  a.message_id = text("message_id");
  if (with_metadata) d.metadata = fields["metadata"];
  return a;
}

AgentActivity llm_call_record(int i) { return llm_call_fields(i, true); }

// The same record with its metadata written from the fixture's values, as the pipeline writes a
// model call's metadata from the call's own.
struct Written {
  AgentActivity record;
  WrittenMetadata metadata;
};
Written llm_call_written(int i) {
  static const AgentActivity model = llm_call_record(0);
  MetadataBuilder b;
  b.merge(*model.data.metadata);
  return {llm_call_fields(i, false), b.write()};
}

void hand_over(ActivitySink& sink, AgentActivity&& a) { sink.submit(std::move(a)); }
void hand_over(ActivitySink& sink, Written&& w) {
  sink.submit(std::move(w.record), std::move(w.metadata));
}

// The calling thread's own processor time: on a shared machine the wall time also counts the
// time other processes held the processor.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each record made just before its own hand-over, as the pipeline does: only the hand-over is
// timed, and the record is in the cache as it would be.
template <class Make>
void run_warm(benchmark::State& state, ActivitySink& sink, Make make) {
  long done = fake().received.load();
  // The whole loop's processor time per record, making included: a hand-over that left work to
  // the next record's making would show here.
  double loop_cpu = 0;
  for (auto _ : state) {
    const double loop_start = thread_cpu_seconds();
    std::chrono::steady_clock::duration spent{};
    for (int i = 0; i < BURST; ++i) {
      auto r = make(i);
      auto start = std::chrono::steady_clock::now();
      hand_over(sink, std::move(r));
      spent += std::chrono::steady_clock::now() - start;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count() / BURST);
    loop_cpu += thread_cpu_seconds() - loop_start;
    done += BURST;
    while (fake().received.load() < done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["loop_cpu_ns"] = loop_cpu * 1e9 / static_cast<double>(state.iterations() * BURST);
}

template <class Make>
void run(benchmark::State& state, ActivitySink& sink, Make make) {
  long done = fake().received.load();
  double cpu = 0;
  for (auto _ : state) {
    std::vector<decltype(make(0))> records;
    records.reserve(BURST);
    for (int i = 0; i < BURST; ++i) records.push_back(make(i));
    const double cpu_start = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (auto& r : records) hand_over(sink, std::move(r));
    auto end = std::chrono::steady_clock::now();
    cpu += thread_cpu_seconds() - cpu_start;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / BURST);
    done += BURST;
    // Let the worker empty the queue before the next timed burst.
    while (fake().received.load() < done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["cpu_ns"] = cpu * 1e9 / static_cast<double>(state.iterations() * BURST);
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
  run(state, *sink, small_record);
}
BENCHMARK(BM_SubmitUploadOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

// The process-wide sink as the library uses it, its activity stream running.
ActivitySink& running_sink() {
  static ActivitySink* sink = [] {
    const std::string base = "http://127.0.0.1:" + std::to_string(fake().port);
    ::setenv("VELTRANE_OVERRIDE_PRODUCT_API_BASE", base.c_str(), 1);
    ::setenv("VELTRANE_OVERRIDE_INGEST_URL", base.c_str(), 1);
    (void)veltrane::mirefold::auth_token::set_auth_token("bench-token");
    ActivitySink& s = activity_sink();
    while (!activity_stream_handle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return &s;
  }();
  return *sink;
}

void BM_SubmitSmall(benchmark::State& state) { run(state, running_sink(), small_record); }
BENCHMARK(BM_SubmitSmall)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

void BM_SubmitLlmCall(benchmark::State& state) { run(state, running_sink(), llm_call_record); }
BENCHMARK(BM_SubmitLlmCall)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

void BM_SubmitSmallWarm(benchmark::State& state) { run_warm(state, running_sink(), small_record); }
BENCHMARK(BM_SubmitSmallWarm)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

void BM_SubmitLlmCallWarm(benchmark::State& state) {
  run_warm(state, running_sink(), llm_call_record);
}
BENCHMARK(BM_SubmitLlmCallWarm)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

void BM_SubmitLlmCallWritten(benchmark::State& state) {
  run(state, running_sink(), llm_call_written);
}
BENCHMARK(BM_SubmitLlmCallWritten)->UseManualTime()->Iterations(20)->Unit(benchmark::kNanosecond);

void BM_SubmitLlmCallWrittenWarm(benchmark::State& state) {
  run_warm(state, running_sink(), llm_call_written);
}
BENCHMARK(BM_SubmitLlmCallWrittenWarm)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kNanosecond);

// The row form alone, made and dropped, for telling its share of the hand-over apart.
void BM_RowFormSmall(benchmark::State& state) {
  AgentActivity a = small_record(1);
  for (auto _ : state) benchmark::DoNotOptimize(activity_row(a));
}
BENCHMARK(BM_RowFormSmall)->Unit(benchmark::kNanosecond);

void BM_RowFormLlmCall(benchmark::State& state) {
  AgentActivity a = llm_call_record(1);
  for (auto _ : state) benchmark::DoNotOptimize(activity_row(a));
}
BENCHMARK(BM_RowFormLlmCall)->Unit(benchmark::kNanosecond);

// The row of the written record: its text is already there.
void BM_RowFormLlmCallWritten(benchmark::State& state) {
  Written w = llm_call_written(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(activity_row(w.record, &w.metadata, &w.metadata.text));
}
BENCHMARK(BM_RowFormLlmCallWritten)->Unit(benchmark::kNanosecond);

// Writing the model call's metadata where it is made, against the tree the record otherwise
// copies together and the sink then writes and frees.
void BM_MakeLlmCallMetadata(benchmark::State& state) {
  const AgentActivity model = llm_call_record(0);
  const Json& fields = *model.data.metadata;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      Json tree = fields;
      benchmark::DoNotOptimize(write_metadata(tree));
    } else {
      MetadataBuilder b;
      b.merge(fields);
      benchmark::DoNotOptimize(b.write());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "tree: copy, write, free" : "written from the values");
}
BENCHMARK(BM_MakeLlmCallMetadata)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  // The upload lines would otherwise fill the console between the figures.
  quennet::set_write_policy({.blocked_subsystems = {}, .console = false, .file = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
