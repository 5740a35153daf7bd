// The provider drivers' own costs, run by hand:
//
//   build/bench/drivers_bench
//
// - SSE parsing throughput on a recorded 50 MB stream of chat-completions chunks, beside a plain
//   memchr line split of the same bytes (the limit; the reader should reach at least half of it);
// - the pipeline's own cost per streamed delta: reading the event, decoding the chunk, handing the
//   delta to the callback and appending it (target under 2 us);
// - SigV4 signing time of one Converse request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string>

#include "aws/aws.h"
#include "drivers/providers_internal.h"
#include "drivers/sse_internal.h"

namespace {

constexpr std::size_t STREAM_BYTES = 50u << 20;
constexpr std::size_t PIECE = 16u << 10;  // what one network read typically hands over

// A stream as OpenAI sends it: role chunk, many content deltas of a few words, usage, [DONE].
std::string recorded_stream(std::size_t bytes, std::size_t* deltas = nullptr) {
  std::string out =
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\","
      "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n";
  std::size_t n = 0;
  const char* words[] = {"The ",   "table ",          "has ", "twelve ", "columns",
                         ", and ", "\\u00e9t\\u00e9 "};
  while (out.size() < bytes) {
    out +=
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
        "\"model\":\"gpt-5-nano\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    out += words[n % 7];
    out += "\"},\"finish_reason\":null}]}\r\n\r\n";
    ++n;
  }
  out +=
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":20}}\n\n"
      "data: [DONE]\n\n";
  if (deltas) *deltas = n;
  return out;
}

const std::string& stream_50mb() {
  static const std::string s = recorded_stream(STREAM_BYTES);
  return s;
}

void BM_SseReader(benchmark::State& state) {
  const std::string& body = stream_50mb();
  for (auto _ : state) {
    ondrix::drivers::types::SseLineReader reader;
    std::size_t payloads = 0, bytes = 0;
    auto take = [&](std::string_view p) {
      ++payloads;
      bytes += p.size();
    };
    for (std::size_t pos = 0; pos < body.size(); pos += PIECE)
      reader.feed(std::string_view(body).substr(pos, PIECE), take);
    reader.finish(take);
    benchmark::DoNotOptimize(payloads + bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The limit: find each line feed with memchr and look at the line's first byte, nothing more.
void BM_MemchrLineSplit(benchmark::State& state) {
  const std::string& body = stream_50mb();
  for (auto _ : state) {
    std::size_t lines = 0, data = 0;
    const char* p = body.data();
    const char* end = p + body.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) nl = end;
      ++lines;
      data += *p == 'd';
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines + data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_StreamedDeltaCost(benchmark::State& state) {
  std::size_t deltas = 0;
  const std::string body = recorded_stream(4u << 20, &deltas);
  std::size_t received = 0;
  const std::function<void(std::string)> callback = [&](std::string s) { received += s.size(); };
  for (auto _ : state) {
    ondrix::drivers::types::SseLineReader reader;
    ondrix::drivers::chat::StreamState st(ondrix::Provider::OpenAI, callback);
    auto take = [&](std::string_view p) { st.on_payload(p); };
    for (std::size_t pos = 0; pos < body.size(); pos += PIECE)
      reader.feed(std::string_view(body).substr(pos, PIECE), take);
    reader.finish(take);
    benchmark::DoNotOptimize(st.text.size() + st.usage.in);
  }
  state.counters["us_per_delta"] = benchmark::Counter(
      static_cast<double>(deltas) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(received);
}

void BM_SigV4SignConverse(benchmark::State& state) {
  const veltrane::aws::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                         std::nullopt};
  veltrane::aws::ConverseRequest req;
  req.model_id = "global.anthropic.claude-haiku-4-5-20251001-v1:0";
  req.messages = {{"user", {std::string(2000, 'q')}}};
  req.inference = {1000, 1.0f, std::nullopt};
  const std::string body = veltrane::aws::converse_body(req);
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    veltrane::http::Request r;
    r.method = "POST";
    r.url =
        "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
        "global.anthropic.claude-haiku-4-5-20251001-v1%3A0/converse";
    r.headers = {{"content-type", "application/json"}};
    r.body = body;
    auto s = veltrane::aws::sign(r, creds, "us-east-1", "bedrock", now);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_SseReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLineSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedDeltaCost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigV4SignConverse)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
