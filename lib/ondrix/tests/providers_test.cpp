// The Anthropic, xAI and Bedrock drivers against loopback fakes of their wire formats: request
// forms, whole replies, event streams (well-formed, malformed, cut off, silent) and the error
// tables. OpenAI shares the chat-completions code with xAI and is covered end to end in pytest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/try.h"
#include "drivers/providers_internal.h"
#include "drivers/records_internal.h"
#include "drivers/sse_internal.h"
#include "http/raw_server.h"
#include "key_validation_internal.h"

using namespace ondrix;
using namespace ondrix::drivers;
using nlohmann::ordered_json;

namespace {

// One scripted reply: a status, and the body in pieces (sent chunked, one write each).
struct Script {
  int status = 200;
  // An empty list gives an empty body, as one of the 429 replies uses it. With repeat_last set
  // there must be at least one piece, since the repeated one is found at size() - 1.
  std::vector<std::string> pieces;
  std::vector<std::pair<std::string, std::string>> headers;
  bool cut = false;             // drop the connection after the pieces, without ending the body
  bool stall = false;           // after the pieces, send nothing until the client gives up
  // Lets a body of many megabytes be sent from one small piece, without building it in memory
  // first.
  std::size_t repeat_last = 0;  // the last piece is sent this many times more
};

// Serves from construction to destruction. A test sets the script, makes the call and then looks
// at what was received; requests go on adding up when the script is replaced.
struct Fake {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  // Set this before the first request, because the handler takes an entry without checking that
  // there is one.
  std::vector<Script> scripts;  // one per request, the last repeats
  std::vector<httplib::Request> received;
  // Tells handlers that are stalling to give up, so that the server can be stopped while a client
  // is still connected.
  std::atomic<bool> stopping{false};

  Fake() {
    auto handle = [this](const httplib::Request& r, httplib::Response& res) {
      // The script is copied under the lock and used after it is released, so a long or stalled
      // body does not block other requests, and a later reply() does not change a stream under
      // way.
      Script s;
      {
        std::lock_guard lock(mu);
        received.push_back(r);
        // While more than one entry is left, the front is used and removed. With a listing
        // followed by a completion, the first request gets the listing and all later ones the
        // completion.
        s = scripts.size() > 1 ? scripts.front() : scripts.back();
        if (scripts.size() > 1) scripts.erase(scripts.begin());
      }
      res.status = s.status;
      for (const auto& [k, v] : s.headers) res.set_header(k, v);
      // The same content type is used for whole JSON replies, so the drivers are shown to work
      // without relying on it.
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, s, i = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
            // The counter i is the number of writes so far. It runs past the end of the pieces by
            // repeat_last, and std::min keeps it on the last piece meanwhile.
            if (i < s.pieces.size() + s.repeat_last) {
              const auto& p = s.pieces[std::min(i, s.pieces.size() - 1)];
              ++i;
              return sink.write(p.data(), p.size());
            }
            if (s.stall) {
              // Waits in short steps, so that it notices soon both a client that has hung up and a
              // fake that is being destroyed.
              while (!stopping && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              // Returning false makes the server drop the connection without the closing chunk, so
              // the client sees a body that broke off and not one that ended.
              return false;
            }
            if (s.cut) return false;
            // Writes the closing chunk, which is the only thing that tells a complete body from a
            // cut one.
            sink.done();
            return true;
          });
    };
    server.Post("/v1/messages", handle);
    server.Post("/v1/chat/completions", handle);
    server.Get("/foundation-models", handle);
    server.Post(R"(/model/.*/converse)", handle);
    // The port is taken before the thread starts, so base() is usable as soon as the constructor
    // returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // The flag is raised first: a handler in its stall loop would otherwise keep its thread busy and
  // the join would wait on it.
  ~Fake() {
    stopping = true;
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Replaces what is left of the old script, so every later request gets this one reply.
  void reply(Script s) {
    std::lock_guard lock(mu);
    scripts = {std::move(s)};
  }
  void replies(std::vector<Script> s) {
    std::lock_guard lock(mu);
    scripts = std::move(s);
  }
  // Hands out a copy, as the list may grow and move its elements once the lock is released.
  httplib::Request last() {
    std::lock_guard lock(mu);
    return received.back();
  }
  // Compares the whole path, so requests to one endpoint can be counted while another is used in
  // between.
  std::size_t count(std::string_view path) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& r : received) n += r.path == path;
    return n;
  }
};

// A peer on a raw socket that keeps the request head exactly as it arrived: cpp-httplib drops a
// header whose value is empty, so it cannot tell an empty header from a missing one.
using veltrane::http::testing::RawServer;

// Each payload becomes one data line followed by a blank line. A payload must not contain a line
// feed, which would split it into two lines.
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// Without parameters the field stays unset, which is different from an empty object; the Bedrock
// tests depend on that.
ApiKeyConfig key(std::optional<std::string> k, std::optional<Json> params = std::nullopt) {
  ApiKeyConfig c;
  c.api_key = std::move(k);
  c.params = std::move(params);
  return c;
}

ChatMessage msg(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.prompt_params = Json{{"content", std::move(text)}};
  return m;
}

// Arguments with a stream callback that records every piece.
struct Streamed {
  // The list is shared so that it can outlive this object: the test with eight streams keeps only
  // the list after the thread's own Streamed is gone.
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  LlmArgs args;
  Streamed() {
    // The callback captures this local copy of the pointer. Naming the member would capture this
    // instead, which would dangle when the callback outlives the object.
    auto g = got;
    args.stream_callback = std::make_shared<const std::function<void(std::string)>>(
        [g](std::string s) { g->push_back(std::move(s)); });
  }
};

// The temperature of 1.0 and the limit of 64 tokens appear literally in the request bodies
// expected below, so changing them here breaks those texts.
SamplingParams sampling(bool cache = true) {
  SamplingParams p;
  p.temperature = 1.0;
  p.max_tokens = 64;
  p.prompt_cache = cache;
  return p;
}

// The index selects the model: 0 is the Sonnet model and 2, the default, the Haiku model in the
// expected names below.
anthropic::AnthropicDriver claude(const Fake& f, std::uint8_t index = 2,
                                  std::optional<ThinkingConfig> thinking = std::nullopt,
                                  bool cache = true) {
  return anthropic::AnthropicDriver(sampling(cache), thinking, index, veltrane::http::make_client(),
                                    f.base());
}

// The default index 3 is "grok-4.3". The dialect holds what differs between the providers that
// share this driver.
chat::ChatCompletionsDriver grok(const Fake& f, std::uint8_t index = 3) {
  return chat::ChatCompletionsDriver(xai::DIALECT, sampling(), index, veltrane::http::make_client(),
                                     f.base());
}

// Gives the names in the order in which they were written, which ordered_json keeps and the plain
// JSON type would sort.
std::vector<std::string> member_names(const std::string& body) {
  std::vector<std::string> out;
  // The parsed value needs a name: items() only refers to it, so a temporary would be gone before
  // the loop reads it.
  const auto parsed = ordered_json::parse(body);
  for (const auto& [k, v] : parsed.items()) out.push_back(k);
  return out;
}

}  // namespace

// The first half compares bodies without sending anything; the second half makes real calls to see
// the headers.
TEST(AnthropicDriver, RequestWireForm) {
  Fake fake;
  LlmArgs args;
  args.compiled_system_prompt = "be brief";
  // The compiled system prompt goes into the top-level "system" member, but a system message
  // within the history stays among the messages under its own role.
  args.compiled_history = std::vector<ChatMessage>{msg(Role::User, "q"), msg(Role::System, "s"),
                                                   msg(Role::Assistant, "a")};
  struct Case {
    std::uint8_t index;
    bool cache;
    std::optional<ThinkingConfig> thinking;
    std::string system, thinking_json;
  };
  // Model index 1 caches for one hour, 0 and 2 for five minutes. A reasoning level alone turns
  // thinking on with a null budget, and an explicit false keeps it off even when a level is given.
  const std::vector<Case> cases = {
      {1,
       true,
       {},
       R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"1h"}}])",
       ""},
      {2, true, ThinkingConfig{std::nullopt, ReasoningLevel::low, std::nullopt},
       R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"5m"}}])",
       R"({"budget_tokens":null,"type":"enabled"})"},
      {0, false, ThinkingConfig{true, std::nullopt, 2048u},
       R"([{"type":"text","text":"be brief"}])", R"({"budget_tokens":2048,"type":"enabled"})"},
      {0, true, ThinkingConfig{false, ReasoningLevel::high, std::nullopt},
       R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral","ttl":"5m"}}])",
       ""},
  };
  for (const auto& c : cases) {
    auto body =
        ordered_json::parse(claude(fake, c.index, c.thinking, c.cache).request_body("hi", args));
    EXPECT_EQ(body["system"].dump(), c.system);
    // An absent member is compared as an empty text, so a case that expects no thinking fails if
    // the member is written at all, even as null.
    EXPECT_EQ(body.contains("thinking") ? body["thinking"].dump() : "", c.thinking_json);
    // The new prompt comes after the history as one more user message, and neither caching nor
    // thinking changes this part.
    EXPECT_EQ(body["messages"].dump(),
              R"([{"role":"user","content":"q"},{"role":"system","content":"s"},)"
              R"({"role":"assistant","content":"a"},{"role":"user","content":"hi"}])");
  }
  // The order of the members is part of what is checked; "thinking" comes after all the others
  // when it is present.
  EXPECT_EQ(member_names(claude(fake, 2, ThinkingConfig{true, {}, {}}).request_body("hi", args)),
            (std::vector<std::string>{"model", "messages", "max_tokens", "temperature", "system",
                                      "stream", "thinking"}));
  // no system prompt: no "system", whatever the switch; "stream" always written
  EXPECT_EQ(claude(fake).request_body("hi", LlmArgs{}),
            R"({"model":"claude-haiku-4-5-20251001","messages":[{"role":"user","content":"hi"}],)"
            R"("max_tokens":64,"temperature":1.0,"stream":false})");

  // no key: the header is sent with an empty value (not left out), and the provider refuses it
  {
    // Filled by the server's thread with the bytes of the request head and looked at once the call
    // has returned.
    std::string head;
    RawServer raw([&head](RawServer& srv, int fd) {
      const std::string body = R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})";
      if (srv.read_request(fd, &head))
        RawServer::send_text(fd,
                             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
    });
    anthropic::AnthropicDriver d(sampling(), std::nullopt, 2, veltrane::http::make_client(),
                                 raw.base());
    ASSERT_TRUE(d.complete(key(std::nullopt), "hi", LlmArgs{}, {}));
    // The line break in front ties the match to the start of a header line, and the one right
    // after the colon says that the value is empty.
    EXPECT_NE(head.find("\r\nx-api-key:\r\n"), std::string::npos) << head;
  }
  // An empty content list together with a usage is a valid reply, enough where only the request
  // matters.
  fake.reply({200, {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})"}});
  ASSERT_TRUE(claude(fake).complete(key("k"), "hi", LlmArgs{}, {}));
  auto r = fake.last();
  EXPECT_EQ(r.get_header_value("x-api-key"), "k");
  EXPECT_EQ(r.get_header_value("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.get_header_value("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
  // a key that would split the header is refused before anything is sent
  auto bad = claude(fake).complete(key("k\r\nX-Evil: 1"), "hi", LlmArgs{}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, error::CompletionError::Kind::RequestFailed);
  // The error arises while the request is being built, which sets it apart from a connection that
  // failed.
  EXPECT_EQ(bad.error().http.kind, veltrane::http::ErrorKind::Build);
}

TEST(AnthropicDriver, WholeReplies) {
  Fake fake;
  fake.reply(
      {200,
       {R"({"id":"m","content":[{"type":"text","text":"He"},{"type":"thinking","thinking":"a",)"
        R"("signature":"x"},{"type":"text","text":"llo"},{"type":"thinking","thinking":"b"}],)"
        R"("usage":{"input_tokens":100,"output_tokens":10,"cache_read_input_tokens":2000,)"
        R"("cache_creation":{"ephemeral_5m_input_tokens":1000,"ephemeral_1h_input_tokens":0}}})"}});
  auto c = claude(fake, 0).complete(key("k"), "hi", LlmArgs{}, {});
  ASSERT_TRUE(c) << c.error().display();
  // The text blocks are joined in order, across the thinking block that stands between them.
  EXPECT_EQ(c->output, "Hello");
  // Of several thinking blocks in a whole reply the last one is kept, not their sum. In a stream
  // the pieces are appended instead.
  EXPECT_EQ(c->thinking_trace, "b");
  EXPECT_EQ(c->usage.in_tokens, 100u);
  EXPECT_EQ(c->usage.cache_5m, 1000u);
  // A count reported as zero is kept as zero, which differs from the unset value of a reply
  // without cache members.
  EXPECT_EQ(c->usage.cache_1h, 0u);
  EXPECT_EQ(c->usage.cache_read, 2000u);
  EXPECT_NEAR(c->usage.price, 0.0048, 1e-12);  // sonnet's prices with both cache kinds
  EXPECT_EQ(c->model, "claude-sonnet-4-5-20250929");

  fake.reply({200, {R"({"content":[],"usage":{"input_tokens":1,"output_tokens":2}})"}});
  c = claude(fake).complete(key("k"), "hi", LlmArgs{}, {});
  ASSERT_TRUE(c);
  // None of the optional values may be filled in with a zero when the reply does not mention them.
  EXPECT_FALSE(c->usage.cache_5m || c->usage.cache_1h || c->usage.cache_read || c->thinking_trace);

  using K = error::CompletionError::Kind;
  struct Bad {
    // The status and the message are compared only when the kind is Api; the other rows carry 0
    // and an empty text in their place.
    Script reply;
    K kind;
    std::uint16_t status;
    std::string message;
  };
  // With status 200, a block of unknown type, a repeated or absent member and text that is not
  // JSON all fail the request. With a failure status the raw body becomes the message: empty if
  // the body was empty, "Unknown error" if it broke off.
  const std::vector<Bad> bad = {
      {{200, {R"({"content":[{"type":"image"}],"usage":{"input_tokens":1,"output_tokens":1}})"}},
       K::RequestFailed,
       0,
       ""},
      {{200, {R"({"content":[],"usage":{"input_tokens":1,"input_tokens":2,"output_tokens":1}})"}},
       K::RequestFailed,
       0,
       ""},
      {{200, {R"({"content":[]})"}}, K::RequestFailed, 0, ""},
      {{200, {"not json"}}, K::RequestFailed, 0, ""},
      {{401, {R"({"type":"error","error":{"type":"authentication_error"}})"}},
       K::Api,
       401,
       R"({"type":"error","error":{"type":"authentication_error"}})"},
      {{429, {}}, K::Api, 429, ""},
      {{500, {"par"}, {}, true}, K::Api, 500, "Unknown error"},
  };
  for (const auto& b : bad) {
    fake.reply(b.reply);
    auto r = claude(fake).complete(key("k"), "hi", LlmArgs{}, {});
    ASSERT_FALSE(r) << b.reply.pieces.size();
    EXPECT_EQ(r.error().kind, b.kind) << r.error().display();
    if (b.kind == K::Api) {
      EXPECT_EQ(r.error().status, b.status);
      EXPECT_EQ(r.error().message, b.message);
    }
  }
}

TEST(AnthropicDriver, StreamsTextDeltasAndTalliesUsage) {
  Fake fake;
  // The opening event may already hold content, so the thinking trace begins with "pre" and the
  // later delta is added to it.
  const std::string start =
      R"({"type":"message_start","message":{"content":[{"type":"thinking","thinking":"pre"}],)"
      R"("usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":3}}})";
  // Between the two halves of the text come events that must change nothing: a delta of another
  // type that also has a "text" member, a payload that is not JSON, and an error event. None of
  // them ends the stream.
  const std::string body =
      "event: message_start\n" + sse({start}) +
      sse({R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})",
           R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"+t"}})",
           R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"no"}})",
           R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})", "{broken",
           R"({"type":"error","error":{"type":"overloaded_error"}})",
           R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})",
           // without output_tokens the whole usage is skipped, its cache count included
           R"({"type":"message_delta","usage":{"cache_read_input_tokens":99}})",
           R"({"type":"message_delta","usage":{"output_tokens":7,"cache_creation_input_tokens":40}})",
           R"({"type":"message_stop"})"});
  // the body arrives cut at awkward places: inside a line and inside the CR LF pair
  fake.reply({200, {body.substr(0, 37), body.substr(37, 200), body.substr(237)}});
  Streamed s;
  auto c = claude(fake).complete(key("k"), "hi", s.args, {});
  ASSERT_TRUE(c) << c.error().display();
  // An empty text delta still reaches the callback as an empty piece, while the input_json delta,
  // whose text is "no", does not.
  EXPECT_EQ(*s.got, (std::vector<std::string>{"Hel", "", "lo"}));
  EXPECT_EQ(c->output, "Hello");
  EXPECT_EQ(c->thinking_trace, "pre+t");
  EXPECT_EQ(c->usage.in_tokens, 10u);
  // The later count replaces the earlier one: the 1 of the opening event becomes 7, not 8.
  EXPECT_EQ(c->usage.out_tokens, 7u);
  // The plain "cache_creation_input_tokens" does not say which lifetime it means and is counted as
  // the five-minute kind.
  EXPECT_EQ(c->usage.cache_5m, 40u);
  EXPECT_FALSE(c->usage.cache_1h);
  // The 3 comes from the opening event; the 99 in the usage without output_tokens must not replace
  // it.
  EXPECT_EQ(c->usage.cache_read, 3u);
  // Nothing in the arguments asks for streaming by name: the presence of a callback is what sets
  // the flag.
  EXPECT_TRUE(ordered_json::parse(fake.last().body)["stream"].get<bool>());

  // both cache forms in one delta: "cache_creation" wins
  fake.reply(
      {200,
       {sse(
           {start,
            R"({"type":"message_delta","usage":{"output_tokens":2,"cache_creation_input_tokens":40,)"
            R"("cache_creation":{"ephemeral_1h_input_tokens":5}}})"})}});
  Streamed s2;
  c = claude(fake).complete(key("k"), "hi", s2.args, {});
  ASSERT_TRUE(c);
  // The plain count of 40 is ignored altogether here, and is not used to fill the five-minute
  // value that the object leaves out.
  EXPECT_FALSE(c->usage.cache_5m);
  EXPECT_EQ(c->usage.cache_1h, 5u);

  // no data lines at all: an empty completion
  fake.reply({200, {": keep-alive\n\nevent: ping\n\n"}});
  Streamed s3;
  c = claude(fake).complete(key("k"), "hi", s3.args, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->output, "");
  // The counts are unsigned, so a sum of zero means that both are zero.
  EXPECT_EQ(c->usage.in_tokens + c->usage.out_tokens, 0u);
  EXPECT_FALSE(c->thinking_trace);
}

TEST(AnthropicDriver, BrokenStreamsFailTheCall) {
  Fake fake;
  const std::string delta =
      sse({R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})"});
  struct Case {
    Script reply;
    std::string what;
  };
  // Shortens the time a silent stream is tolerated to 300 ms, so the stalled case ends quickly. It
  // must be set before the calls, and is removed after the loop so that later tests have the usual
  // limit.
  setenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS", "300", 1);
  // The cases end in three ways: the connection drops, nothing more arrives, or too much arrives.
  // In the last one the 64 KiB piece is repeated 70 MiB / 64 KiB = 1120 times without any line
  // feed.
  const std::vector<Case> cases = {
      {{200, {delta, "data: {\"type\":\"content_blo"}, {}, true}, "cut inside an event"},
      {{200, {delta}, {}, false, true}, "silent after an event"},
      {{200, {"data: ", std::string(64u << 10, 'x')}, {}, false, false, (70u << 20) / (64u << 10)},
       "one event larger than the body limit"},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    Streamed s;
    auto r = claude(fake).complete(key("k"), "hi", s.args, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, error::CompletionError::Kind::RequestFailed) << c.what;
    // The reply had begun with status 200, but a stream that breaks must not report that status as
    // its error.
    EXPECT_FALSE(r.error().status_code()) << c.what;
  }
  unsetenv("VELTRANE_OVERRIDE_ONDRIX_STALL_TIMEOUT_MS");
  // a failure status on a streamed request is the provider's refusal, body unparsed
  fake.reply({529, {R"({"type":"error","error":{"type":"overloaded_error"}})"}});
  Streamed s;
  auto r = claude(fake).complete(key("k"), "hi", s.args, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::CompletionError::Kind::Api);
  // A refusal keeps its status and raw body even for a streamed request, unlike the breaks above,
  // which happen after the stream was accepted.
  EXPECT_EQ(r.error().status, 529);
  EXPECT_EQ(r.error().message, R"({"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_TRUE(s.got->empty());
}

// The peak resident size of this process since the last reset, in bytes.
std::size_t peak_resident_bytes() {
  // Linux gives the peak as a line such as "VmHWM:   123456 kB". The six characters of the label
  // are skipped, std::stoull passes over the blanks and stops before the unit, and 1024 turns the
  // value into bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  // Where there is no such line both readings are 0, so the growth is 0 and the memory bound is
  // met without having been measured.
  return 0;
}

// Eight streams at once whose first event is 100 MiB long: each fails at the line cap with an
// error that says so, and the process holds little more than one capped line per stream (it
// used to hold two growing copies, 740-950 MiB in all).
TEST(StreamedReplies, EventsOverTheLineCapFailWithoutHoldingThem) {
  Fake fake;
  // EVENT / PIECE is 1600 repeats of one 64 KiB piece, so the fake itself never holds an event of
  // 100 MiB.
  constexpr std::size_t PIECE = 64u << 10, EVENT = 100u << 20, STREAMS = 8;
  fake.reply({200,
              {"data: {\"choices\":[{\"delta\":{\"content\":\"", std::string(PIECE, 'x')},
              {},
              false,
              false,
              EVENT / PIECE});
  // The stream is a temporary that closes at the end of the statement, so the reset has taken
  // effect before the starting value is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::size_t start = peak_resident_bytes();
  // Both lists have their full size before the threads start, so each thread writes only its own
  // element and nothing moves.
  std::vector<CompletionResult> results(STREAMS);
  std::vector<std::shared_ptr<std::vector<std::string>>> delivered(STREAMS);
  {
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop goes on changing it while the threads run.
    for (std::size_t i = 0; i < STREAMS; ++i)
      threads.emplace_back([&, i] {
        Streamed s;
        delivered[i] = s.got;
        results[i] = grok(fake).complete(key("k"), "hi", s.args, {});
      });
    // All results are complete only after these joins; nothing below may be read earlier.
    for (auto& t : threads) t.join();
  }
  // The fake runs in this same process, so its buffers are part of the growth as well as the
  // drivers'.
  const std::size_t grown = peak_resident_bytes() - start;
  for (std::size_t i = 0; i < STREAMS; ++i) {
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error().kind, error::CompletionError::Kind::RequestFailed);
    // The failure belongs to the reading of the body: connecting and the status line went well.
    EXPECT_EQ(results[i].error().http.kind, veltrane::http::ErrorKind::Body);
    EXPECT_NE(results[i].error().display().find("line longer than 8388608 bytes"),
              std::string::npos)
        << results[i].error().display();
    // An event is passed on only when its line is complete, so a line that is given up delivers
    // nothing, not even its first part.
    EXPECT_TRUE(delivered[i]->empty());
  }
  // With the cap of 8 MiB the bound is 8 * 8 * 3 = 192 MiB, far below the 800 MiB that holding
  // every event once would take.
  EXPECT_LT(grown, STREAMS * drivers::types::SseLineReader::MAX_LINE_BYTES * 3)
      << grown / (1 << 20) << " MiB";
}

TEST(XaiDriver, RequestFormAndWholeReplies) {
  Fake fake;
  LlmArgs args;
  // An empty system prompt is still a prompt and is sent as a message with empty content; only an
  // unset one is left out.
  args.compiled_system_prompt = "";
  args.compiled_history = std::vector<ChatMessage>{msg(Role::System, "s"), msg(Role::User, "q")};
  auto body = grok(fake).request_body("hi", args);
  // In this wire form the system prompt is the first message, not a member of its own, followed by
  // the history and then the new prompt.
  EXPECT_EQ(body,
            R"({"model":"grok-4.3","messages":[{"role":"system","content":""},)"
            R"({"role":"system","content":"s"},{"role":"user","content":"q"},)"
            R"({"role":"user","content":"hi"}],"max_tokens":64,"temperature":1.0,"stream":false})");
  EXPECT_EQ(grok(fake, 0).model(), "grok-4-0709");
  SamplingParams nan = sampling();
  nan.temperature = std::nan("");
  // Only the body is built here and nothing is sent, which is why the base address may be empty.
  auto openai_body = ordered_json::parse(
      chat::ChatCompletionsDriver(openai::DIALECT, nan, 1, veltrane::http::make_client(), "")
          .request_body("hi", LlmArgs{}));
  EXPECT_TRUE(openai_body["temperature"].is_null());  // not a number: written as null
  EXPECT_EQ(openai_body["model"], "gpt-5-mini");
  // The OpenAI dialect writes the limit under this name, where the xAI dialect writes
  // "max_tokens".
  EXPECT_EQ(openai_body["max_completion_tokens"], 64);

  struct Case {
    std::string reply;
    std::string output;
    std::optional<std::string> thinking;
    std::uint32_t in;
    std::optional<std::uint32_t> cache_read;
  };
  // Only the first choice is read, and no choices give an empty text. A null usage counts as zero
  // tokens. In the array form the outer list is the choices and the usage, ["Arr",null] is the
  // content and the reasoning, and [7,1] are prompt and completion tokens.
  const std::vector<Case> ok = {
      {R"({"choices":[{"message":{"content":"Hello","reasoning_content":"Thinking"}}],)"
       R"("usage":{"prompt_tokens":100,"completion_tokens":20,"cached_prompt_tokens":40}})",
       "Hello", "Thinking", 100, 40u},
      {R"({"choices":[{"message":{"content":"Hi"}},{"message":{"content":"ignored"}}],"usage":null})",
       "Hi", std::nullopt, 0, std::nullopt},
      {R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":1}})", "", std::nullopt, 5,
       std::nullopt},
      // the array form of the records
      {R"([[[["Arr",null]]],[7,1]])", "Arr", std::nullopt, 7, std::nullopt},
  };
  for (const auto& c : ok) {
    fake.reply({200, {c.reply}});
    auto r = grok(fake).complete(key("k"), "hi", LlmArgs{}, {});
    ASSERT_TRUE(r) << c.reply << ": " << r.error().display();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->thinking_trace, c.thinking);
    EXPECT_EQ(r->usage.in_tokens, c.in);
    EXPECT_EQ(r->usage.cache_read, c.cache_read);
  }
  EXPECT_EQ(fake.last().get_header_value("Authorization"), "Bearer k");
  // Null content, absent choices, an incomplete usage, a repeated member and a negative count each
  // fail a whole reply. A stream is more lenient: there a usage that does not decode is merely
  // passed over.
  for (const char* bad : {R"({"choices":[{"message":{"content":null}}]})", R"({"usage":null})",
                          R"({"choices":[],"usage":{"prompt_tokens":1}})",
                          R"({"choices":[],"choices":[],"usage":null})",
                          R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":1}})"}) {
    fake.reply({200, {bad}});
    // The call is made without a key so that the header checked after the loop is the one sent for
    // an absent key.
    auto r = grok(fake).complete(key(std::nullopt), "hi", LlmArgs{}, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, error::CompletionError::Kind::RequestFailed) << bad;
  }
  // "Bearer " with nothing after it (the receiver drops the trailing space)
  EXPECT_EQ(fake.last().get_header_value("Authorization"), "Bearer");
  fake.reply({401, {R"({"error":"bad key"})"}});
  auto r = grok(fake).complete(key("k"), "hi", LlmArgs{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, R"({"error":"bad key"})");
}

TEST(XaiDriver, StreamsDeltasInOrderAndCountsStreamedUsage) {
  Fake fake;
  // Chunks with null content or without choices deliver nothing, and a payload that is not JSON is
  // skipped. The usage comes in a chunk of its own with no choices. The text after the end mark
  // must not arrive.
  fake.reply({200,
              {sse({R"({"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})",
                    R"({"choices":[{"delta":{"content":null}}]})", R"({"choices":[]})",
                    "not json at all", R"({"choices":[{"delta":{"content":"lo"}}]})",
                    R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,)"
                    R"("cached_prompt_tokens":40}})"}) +
               "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"}});
  Streamed s;
  auto c = grok(fake).complete(key("k"), "hi", s.args, {});
  ASSERT_TRUE(c) << c.error().display();
  // Null content gives no piece at all, so the callback is called exactly twice.
  EXPECT_EQ(*s.got, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(c->output, "Hello");
  EXPECT_FALSE(c->thinking_trace);
  // streamed usage is counted, so a streamed call is priced like a whole one
  EXPECT_EQ(c->usage.in_tokens, 100u);
  EXPECT_EQ(c->usage.out_tokens, 20u);
  EXPECT_EQ(c->usage.cache_read, 40u);
  // Zero here would mean that the tokens were counted only after the price had been worked out, or
  // not at all.
  EXPECT_GT(c->usage.price, 0.0);
  auto sent = ordered_json::parse(fake.last().body);
  EXPECT_TRUE(sent["stream"].get<bool>());
  EXPECT_FALSE(sent.contains("stream_options"));  // xAI sends usage without being asked

  fake.reply(
      {200, {sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}), "data: {\"cho"}, {}, true});
  Streamed cut;
  auto r = grok(fake).complete(key("k"), "hi", cut.args, {});
  ASSERT_FALSE(r);
  // The half line at the end must not count as a normal end, although a complete delta came before
  // it.
  EXPECT_EQ(r.error().kind, error::CompletionError::Kind::RequestFailed);
  EXPECT_EQ(*cut.got, std::vector<std::string>{"Hel"});  // what was delivered stays delivered
}

// Members a record does not read are skipped whatever they hold (here numbers beyond a double
// and repeated keys), and a chunk's text stays whatever its usage holds: a usage that does not
// decode counts as absent, so no delta is lost while the call reports success.
TEST(ProviderRecords, UnreadMembersAndBadUsageNeverCostText) {
  Fake fake;
  // Of the four chunks only the third has a usage that decodes: the second lacks a count, and the
  // fourth has a number beyond a double and a repeated count. All four carry text that must be
  // delivered.
  const std::string chunks =
      sse({R"({"choices":[{"delta":{"content":"Hel"}}],"x_extra":1e400})",
           R"({"choices":[{"delta":{"content":"lo","x":[1e999,{"k":1,"k":2}]}}],)"
           R"("usage":{"prompt_tokens":1}})",
           R"({"choices":[{"delta":{"content":"!"}}],)"
           R"("usage":{"prompt_tokens":7,"completion_tokens":3,"x":1e400}})",
           R"({"choices":[{"delta":{"content":"?"}}],)"
           R"("usage":{"prompt_tokens":1e400,"completion_tokens":9,"completion_tokens":9}})"});
  // Both dialects are run over the same bytes, because the shared code has to treat a bad usage
  // alike for each.
  for (const chat::Dialect* dialect : {&xai::DIALECT, &openai::DIALECT}) {
    fake.reply({200, {chunks}});
    Streamed s;
    chat::ChatCompletionsDriver d(*dialect, sampling(), 0, veltrane::http::make_client(),
                                  fake.base());
    auto c = d.complete(key("k"), "hi", s.args, {});
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(*s.got, (std::vector<std::string>{"Hel", "lo", "!", "?"}));
    EXPECT_EQ(c->output, "Hello!?");
    EXPECT_EQ(c->usage.in_tokens, 7u);  // the last usage that decodes
    EXPECT_EQ(c->usage.out_tokens, 3u);
  }
  // In a whole reply the odd members sit at each level, beside the id, within the message and
  // within the usage, and the counts that are read still have to come through.
  fake.reply({200,
              {R"({"id":1e400,"choices":[{"message":{"content":"Hello","x":1e400}}],)"
               R"("usage":{"prompt_tokens":100,"completion_tokens":20,"x":-1e400}})"}});
  auto whole = grok(fake).complete(key("k"), "hi", LlmArgs{}, {});
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->output, "Hello");
  EXPECT_EQ(whole->usage.in_tokens, 100u);

  fake.reply({200,
              {sse({R"({"type":"message_start","x":1e400,"message":{"id":1e400,"content":[],)"
                    R"("usage":{"input_tokens":10,"output_tokens":1,"x":1e400}}})",
                    R"({"type":"content_block_delta","index":1e400,)"
                    R"("delta":{"type":"text_delta","text":"Hel","x":{"k":1,"k":1e400}}})",
                    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"},)"
                    R"("usage":{"input_tokens":1}})",
                    R"({"type":"message_delta","usage":{"output_tokens":5,"x":1e400}})"})}});
  Streamed s;
  auto c = claude(fake).complete(key("k"), "hi", s.args, {});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*s.got, (std::vector<std::string>{"Hel", "lo"}));
  // The opening event gave 10. The delta's usage of 1 lacks output_tokens, so it is not used, and
  // the text beside it still is.
  EXPECT_EQ(c->usage.in_tokens, 10u);
  EXPECT_EQ(c->usage.out_tokens, 5u);
  fake.reply({200,
              {R"({"content":[{"type":"text","text":"Hi","citations":[1e400]}],)"
               R"("usage":{"input_tokens":1,"output_tokens":2,"x":1e400},"id":-1e400})"}});
  c = claude(fake).complete(key("k"), "hi", LlmArgs{}, {});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->output, "Hi");
}

// feed() returns the payloads that a piece completes, and finish() the one left in an open last
// line, so both have to be collected to get the whole stream.
TEST(SseLineReader, EdgeCasesOfLinesAndPayloads) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> payloads;
  };
  // Only a payload that is exactly "[DONE]" ends the stream. The field name must be in lower case,
  // and one space after the colon is dropped, so a second space remains part of the payload.
  const std::vector<Case> cases = {
      {{"data: a\r", "\ndata: b\n"}, {"a", "b"}},                  // CR and LF in different pieces
      {{"data: \xff\xfe ok\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD ok"}},  // invalid UTF-8 replaced
      {{"data: [DONE]\n", "data: x\n", "data: y"}, {}},  // nothing counts after the end mark
      {{"data: [DONE]x\n", "DATA: no\n", "data:  two\n"}, {"[DONE]x", " two"}},
      {{"da", "ta", ": ", "spl", "it"}, {"split"}},  // a last line without a line feed
      {{"\n\n\r\n"}, {}},
  };
  for (const auto& c : cases) {
    // The end mark stays in force for the rest of a reader's life, so every case needs a new one.
    drivers::types::SseLineReader r;
    std::vector<std::string> out;
    for (const auto& p : c.pieces)
      for (auto& s : r.feed(p)) out.push_back(s);
    for (auto& s : r.finish()) out.push_back(s);
    EXPECT_EQ(out, c.payloads) << c.pieces.front();
  }
  // a long line in small pieces is gathered without rescanning what it already holds
  drivers::types::SseLineReader r;
  std::string piece(1024, 'x');
  r.feed("data: ");
  // 4096 pieces of 1 KiB make a line of 4 MiB, below the default cap, and no piece returns a
  // payload while the line is open.
  for (int i = 0; i < 4096; ++i) EXPECT_TRUE(r.feed(piece).empty());
  // The 6 bytes of "data: " are pending too, so the count is 4194310.
  EXPECT_EQ(r.pending(), 6u + 4096u * 1024u);
  auto last = r.feed("\n");
  ASSERT_EQ(last.size(), 1u);
  // Once the line ends, the field name and its space are taken off and 4194304 bytes remain.
  EXPECT_EQ(last[0].size(), 4096u * 1024u);
  EXPECT_FALSE(r.too_long());
}

// A line past the cap ends the reading, however it arrives; one at the cap still counts.
TEST(SseLineReader, ALineOverTheCapEndsTheReading) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> payloads;
    bool too_long;
  };
  // cap 12: "data: 123456" is exactly 12 bytes
  const std::vector<Case> cases = {
      {{"data: 123456\ndata: b\n"}, {"123456", "b"}, false},
      {{"data: 12", "3456\r", "\n"}, {}, true},  // the CR counts while the line is open
      {{"data: a\ndata: 1234567\ndata: b\n"}, {"a"}, true},
      {{"data: a\ndata: 12", "34567", "\ndata: b\n"}, {"a"}, true},
      {{"data: 1234567"}, {}, true},                          // never ended
      {{"data: [DONE]\n", "data: 1234567890\n"}, {}, false},  // nothing is read after the end
  };
  for (const auto& c : cases) {
    // The cap is given in bytes of the line, field name included. In the second case "data: 12"
    // has 8 bytes and the next piece 5, which makes 13, so reading stops although the line without
    // its carriage return would just fit.
    drivers::types::SseLineReader r(12);
    std::vector<std::string> out;
    for (const auto& p : c.pieces)
      for (auto& s : r.feed(p)) out.push_back(s);
    for (auto& s : r.finish()) out.push_back(s);
    // Payloads completed before the long line are still returned, even when they came in the same
    // piece; those after it are lost.
    EXPECT_EQ(out, c.payloads) << c.pieces.front();
    EXPECT_EQ(r.too_long(), c.too_long) << c.pieces.front();
    // Nothing may stay buffered at the end, whether the reading finished, met the end mark or was
    // given up at the cap.
    EXPECT_EQ(r.pending(), 0u) << c.pieces.front();
  }
}

TEST(ReplyRecords, DuplicatesArraysAndCounts) {
  // The order of these names matters for the array form, where the first element belongs to "a"
  // and the second to "b".
  static constexpr std::array<std::string_view, 2> M = {"a", "b"};
  // The shape tells the reader which members to build, so it has to list the same names as the
  // array above.
  static const records::Shape R = records::record({{"a", records::VALUE}, {"b", records::VALUE}});
  auto read = [](std::string_view text) -> std::expected<records::Fields, std::string> {
    // A text that is not valid JSON leaves the lambda here with the reader's error, before any
    // record is looked at.
    ASSIGN_OR_RETURN(auto v, veltrane::jsonread::read(text, R));
    // The value is kept in a static so that it is still there after the lambda has returned the
    // fields. The next call overwrites it, so a result is to be used before that.
    static Json keep;
    keep = std::move(v);
    return records::read(keep, "struct R with 2 elements", M, 1);
  };
  EXPECT_EQ(read(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_TRUE(read(R"({"a":1,"other":1,"other":2})"));  // members not listed may repeat
  // One element is enough for this record of two, an empty array is too short and three elements
  // are too many. Blanks around the text do no harm.
  EXPECT_TRUE(read(R"( [1] )"));
  EXPECT_EQ(read("[]").error(), "invalid length 0, expected struct R with 2 elements");
  EXPECT_FALSE(read("[1,2,3]"));
  // Anything but blanks after the value makes the whole text invalid.
  EXPECT_FALSE(read("{} x"));
  // 4294967296 is 2 to the 32nd, one more than fits, and 4294967295 is the largest count accepted.
  const Json big = 4294967296ull, neg = -1, frac = 1.5, ok = 4294967295ull;
  EXPECT_FALSE(records::u32(&big, "n"));
  EXPECT_FALSE(records::u32(&neg, "n"));
  EXPECT_FALSE(records::u32(&frac, "n"));
  EXPECT_EQ(records::u32(&ok, "n").value(), 4294967295u);
  // A null pointer stands for a member that was not in the record, which is reported differently
  // from one with a bad value.
  EXPECT_EQ(records::u32(nullptr, "n").error(), "missing field `n`");
  // members outside the record are not built, but must still be valid JSON
  EXPECT_FALSE(read(R"({"x":{"a":[1,}]},"a":1})"));
}

namespace {

// The colon in these ids has to be escaped when the id becomes part of a request path.
const std::string HAIKU = "anthropic.claude-haiku-4-5-20251001-v1:0";
const std::string SONNET = "anthropic.claude-sonnet-4-5-20250929-v1:0";
// The image block between the two texts is there to be skipped, so the output is "Hello". The
// cache count is there to show that it is not taken over.
const std::string CONVERSE_OK =
    R"({"output":{"message":{"role":"assistant","content":[{"text":"Hel"},{"image":{}},)"
    R"({"text":"lo"}]}},"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,)"
    R"("totalTokens":15,"cacheReadInputTokens":3}})";

// Builds the reply of the model list for the given ids, in their order; an empty list stands for
// an account without models.
Script listing(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back({{"modelId", id}, {"modelArn", "arn:" + id}});
  return {200, {Json{{"modelSummaries", list}}.dump()}};
}

// The driver keeps a pointer to the cache, so the cache must outlive it. Handing the same one to
// several drivers is how the tests let them share listings.
bedrock::BedrockDriver bedrock_driver(const Fake& f, bedrock::ModelCache& cache,
                                      std::vector<std::string> preferred = {HAIKU, SONNET}) {
  bedrock::BedrockOptions o;
  // The listing and the model calls have separate endpoints; the fake answers both on one port and
  // tells them apart by path.
  o.endpoints = {f.base(), f.base()};
  o.cache = &cache;
  return bedrock::BedrockDriver(std::move(preferred), sampling(), std::move(o));
}

// The access key id is the key itself and the secret lies in the parameters, so a complete
// credential needs both.
ApiKeyConfig aws_key(std::string id = "AKIDTEST") {
  return key(std::move(id), Json{{"secret_key", "s3cret"}});
}

}  // namespace

TEST(BedrockDriver, ResolvesOnceAndKeepsTheListPerAccessKey) {
  Fake fake;
  bedrock::ModelCache cache;
  // Sonnet is listed before Haiku on purpose: the driver must follow its own order of preference
  // and not that of the account.
  fake.replies({listing({SONNET, "meta.llama3-8b-instruct-v1:0", HAIKU}), {200, {CONVERSE_OK}}});
  auto d = bedrock_driver(fake, cache);
  // The model is unknown until the first call has read the account's list, and a fixed name stands
  // in for it until then.
  EXPECT_EQ(d.model(), "bedrock-pending");
  Streamed s;
  s.args.compiled_history = std::vector<ChatMessage>{
      msg(Role::User, "u"), msg(Role::System, "dropped"), msg(Role::Assistant, "a")};
  s.args.compiled_system_prompt = "";
  auto c = d.complete(aws_key(), "hi", s.args, {});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(d.model(), HAIKU);
  EXPECT_EQ(c->output, "Hello");
  // The reply is not streamed, so the callback gets the joined text of both blocks in a single
  // piece.
  EXPECT_EQ(*s.got, std::vector<std::string>{"Hello"});  // the whole text, once
  EXPECT_EQ(c->usage.in_tokens, 10u);
  EXPECT_FALSE(c->usage.cache_read);  // cache counts of the reply are not read
  auto sent = ordered_json::parse(fake.last().body);
  // The raw target is compared because the path is decoded on arrival: the colon must be sent as
  // %3A. The id listed by the account gets the prefix "global." for the call, while model() keeps
  // it without.
  EXPECT_EQ(
      fake.last().target,
      "/model/global." + std::string("anthropic.claude-haiku-4-5-20251001-v1%3A0") + "/converse");
  EXPECT_EQ(
      sent["messages"].dump(),
      R"([{"role":"user","content":[{"text":"u"}]},{"role":"assistant","content":[{"text":"a"}]},)"
      R"({"role":"user","content":[{"text":"hi"}]}])");
  // An empty system prompt is sent as a block with empty text, as it is not the same as having
  // none.
  EXPECT_EQ(sent["system"].dump(), R"([{"text":""}])");

  // a second driver for the same key id lists nothing; another key id lists for itself
  auto again = bedrock_driver(fake, cache, {SONNET});
  // The fake has only the completion left in its script, so a second listing would also fail for
  // want of a model list.
  ASSERT_TRUE(again.complete(aws_key(), "hi", LlmArgs{}, {}));
  EXPECT_EQ(again.model(), SONNET);
  EXPECT_EQ(fake.count("/foundation-models"), 1u);
  fake.replies({listing({}), {200, {CONVERSE_OK}}});
  auto other = bedrock_driver(fake, cache).complete(aws_key("AKIDOTHER"), "hi", LlmArgs{}, {});
  ASSERT_FALSE(other);
  // The fake answered the listing with 200, so this status is the driver's own for an account that
  // offers nothing it wants.
  EXPECT_EQ(other.error().status, 400);
  EXPECT_EQ(other.error().message,
            "None of the preferred Bedrock models are available in your AWS account. Preferred: "
            "[\"" +
                HAIKU + "\", \"" + SONNET + "\"], Available: []");
  EXPECT_EQ(fake.count("/foundation-models"), 2u);
}

// A listing that hangs holds up only the calls of its own key; calls of that key that come
// meanwhile share its result instead of listing again.
TEST(BedrockModelCache, AHungListingBlocksOnlyItsOwnKey) {
  bedrock::ModelCache cache;
  // The first promise tells that a listing is under way, the second lets it finish, so the order
  // of events does not depend on timing.
  std::promise<void> started, release;
  // Shared, because every run of the slow listing may wait for it, and a plain future can be read
  // only once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_listings{0};
  auto slow = [&]() -> std::expected<std::set<std::string>, error::CompletionError> {
    // A promise may be fulfilled once only, so a second listing, which would be the error under
    // test, must not set it again; it shows in the counter instead.
    if (slow_listings++ == 0) started.set_value();
    released.wait();
    return std::set<std::string>{HAIKU};
  };
  auto a = std::async(std::launch::async, [&] { return cache.get("AKIDA", "us-east-1", slow); });
  // The second call for the key starts only after the first listing is running, so that it meets a
  // listing in progress and not an empty cache.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a2 = std::async(std::launch::async, [&] { return cache.get("AKIDA", "us-east-1", slow); });
  // Runs on its own thread so that the test can stop waiting if this key were held up too.
  auto b = std::async(std::launch::async, [&] {
    return cache.get("AKIDB", "us-east-1", [] {
      return std::expected<std::set<std::string>, error::CompletionError>(std::set{SONNET});
    });
  });
  // The outcome is stored and checked after the release. Leaving the test before that would hang
  // it, since the futures of the running calls wait for their threads when they are destroyed.
  const bool b_done = b.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(b_done) << "another key waited for the hung listing";
  EXPECT_EQ(b.get().value(), std::set<std::string>{SONNET});
  EXPECT_EQ(a.get().value(), std::set<std::string>{HAIKU});
  EXPECT_EQ(a2.get().value(), std::set<std::string>{HAIKU});
  // One listing has served both calls for the first key, whether the second joined it in time or
  // found its result afterwards.
  EXPECT_EQ(slow_listings, 1);
}

// A key record without a text under "secret_key" (or without an access key id) is NoApiKey
// before anything is sent: for a driver that still has to list the account's models and for one
// whose model is already resolved. An empty text is a secret as it stands.
TEST(BedrockDriver, KeyRecordsWithoutATextSecretAreNoApiKeyResolvedOrNot) {
  Fake fake;
  bedrock::ModelCache cache;
  // Each record fails on one point: the parameters are no object, the secret is absent or not a
  // text, or the access key id is absent. No other type is turned into a text.
  const std::pair<const char*, ApiKeyConfig> cases[] = {
      {"no params", key("AKIDREC")},
      {"params an array", key("AKIDREC", Json::array({"s"}))},
      {"params a text", key("AKIDREC", Json("s"))},
      {"no secret_key", key("AKIDREC", Json{{"secret", "s"}})},
      {"a number", key("AKIDREC", Json{{"secret_key", 5}})},
      {"a float", key("AKIDREC", Json{{"secret_key", 5.5}})},
      {"null", key("AKIDREC", Json{{"secret_key", nullptr}})},
      {"a boolean", key("AKIDREC", Json{{"secret_key", true}})},
      {"an object", key("AKIDREC", Json{{"secret_key", {{"k", "s"}}}})},
      {"no api_key", key(std::nullopt, Json{{"secret_key", "s"}})},
  };
  // The script covers one listing and the two calls that succeed, the first and the very last; the
  // refused records must use up none of it.
  fake.replies({listing({HAIKU}), {200, {CONVERSE_OK}}, {200, {CONVERSE_OK}}});
  auto resolved = bedrock_driver(fake, cache);
  // Besides resolving this driver, the call puts the models of the key id into the cache, so the
  // new drivers in the loop cannot be refused for lack of a list.
  ASSERT_TRUE(resolved.complete(aws_key("AKIDREC"), "hi", LlmArgs{}, {}));
  ASSERT_EQ(resolved.model(), HAIKU);
  // The number of requests so far, compared again after the loop: neither a listing nor a call may
  // have been added.
  const std::size_t sent = fake.received.size();
  for (const auto& [name, k] : cases) {
    // A new driver each time still has its model to resolve, while the other one skips that step;
    // both have to check the credentials themselves.
    auto fresh = bedrock_driver(fake, cache).complete(k, "hi", LlmArgs{}, {});
    ASSERT_FALSE(fresh) << name;
    EXPECT_EQ(fresh.error().kind, error::CompletionError::Kind::NoApiKey) << name;
    auto again = resolved.complete(k, "hi", LlmArgs{}, {});
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().kind, error::CompletionError::Kind::NoApiKey) << name;
    EXPECT_EQ(again.error().display(), "No API key provided") << name;
  }
  EXPECT_EQ(fake.received.size(), sent);
  EXPECT_TRUE(resolved.complete(key("AKIDREC", Json{{"secret_key", ""}}), "hi", LlmArgs{}, {}));
}

TEST(BedrockDriver, FailuresOfTheCall) {
  Fake fake;
  bedrock::ModelCache cache;
  using K = error::CompletionError::Kind;
  // credentials that are not usable: no listing, no call
  for (const auto& k :
       {key(std::nullopt, Json{{"secret_key", "s"}}), key("AKID"), key("AKID", Json::array()),
        key("AKID", Json{{"secret", "s"}}), key("AKID", Json{{"secret_key", 5}})}) {
    auto r = bedrock_driver(fake, cache).complete(k, "hi", LlmArgs{}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::NoApiKey);
  }
  // Not even the listing was asked for, so the credentials are checked before the cache or the
  // network is used.
  EXPECT_TRUE(fake.received.empty());

  fake.reply(listing({HAIKU, "global.anthropic.claude-x", "x-unlisted"}));
  // The account lists this id, so resolving succeeds. It is the later step, finding the id to
  // call, that does not know it.
  auto unknown = bedrock_driver(fake, cache, {"global.anthropic.claude-x"});
  fake.replies({listing({HAIKU, "global.anthropic.claude-x"}), {200, {CONVERSE_OK}}});
  auto r = unknown.complete(aws_key(), "hi", LlmArgs{}, {});
  ASSERT_FALSE(r);
  // Only the listing was answered; the error comes from the driver itself and not from a reply to
  // the call.
  EXPECT_EQ(r.error().status, 500);
  EXPECT_EQ(r.error().message, "Unknown Bedrock model ID: global.anthropic.claude-x");
  EXPECT_EQ(unknown.model(), "global.anthropic.claude-x");  // resolved, and it stays
  // a resolved driver still needs usable credentials for each call
  auto missing = unknown.complete(key("AKIDTEST"), "hi", LlmArgs{}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::NoApiKey);

  struct Case {
    Script reply;
    std::uint16_t status;
    std::string message;
  };
  // The error code is read from the header or from "__type" in the body, where the part after "#"
  // counts. Without a message a general text is used. A 200 reply lacking its usage or its output
  // becomes a 500, and one that is not JSON keeps its 200.
  const std::vector<Case> cases = {
      {{200, {R"({"output":{"message":{"content":[{"text":"x"}]}}})"}},
       500,
       "No usage data in response"},
      {{200, {R"({"usage":{"inputTokens":1,"outputTokens":1}})"}}, 500, "No output in response"},
      {{408, {R"({"message":"slow"})"}, {{"x-amzn-ErrorType", "ModelTimeoutException"}}},
       408,
       "AWS Bedrock model request timed out. This may indicate high AWS service load. Please try "
       "again or contact AWS Support if this persists."},
      {{429, {"{}"}, {{"x-amzn-ErrorType", "ModelNotReadyException"}}},
       429,
       "AWS Bedrock model '" + HAIKU + "' is not ready. Please try again in a few moments."},
      {{400, {R"({"__type":"com.amazon#ValidationException"})"}},
       400,
       "AWS Bedrock validation error: Validation error"},
      {{500, {R"({"message":"boom"})"}, {{"x-amzn-ErrorType", "InternalServerException"}}},
       500,
       "AWS Bedrock internal error with model '" + HAIKU +
           "'. This is an AWS issue - please try again or contact AWS Support."},
      {{200, {"not json"}},
       200,
       "AWS Bedrock request failed with status 200: response error: "
       "the reply is not a JSON object"},
  };
  // The models of this key id are in the cache from the calls above, so each reply set in the loop
  // goes to the model call and not to a listing.
  auto d = bedrock_driver(fake, cache);
  for (const auto& c : cases) {
    fake.reply(c.reply);
    auto e = d.complete(aws_key(), "hi", LlmArgs{}, {});
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().kind, K::Api);
    EXPECT_EQ(e.error().status, c.status) << c.message;
    EXPECT_EQ(e.error().message, c.message);
  }
  // nothing listens: a dispatch failure is a 500
  bedrock::BedrockOptions o;
  // Here too the cache already has the list, so the first connection that fails is the one for the
  // model call.
  o.endpoints = {"http://127.0.0.1:1", "http://127.0.0.1:1"};
  o.cache = &cache;
  auto down = bedrock::BedrockDriver({HAIKU}, sampling(), o).complete(aws_key(), "hi", {}, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status, 500);
  EXPECT_TRUE(down.error().message.starts_with("AWS Bedrock error: dispatch failure: "));
}

TEST(BedrockDriver, ListingErrorsMapToTheirTexts) {
  using veltrane::aws::Error;
  using veltrane::aws::ErrorKind;
  struct Case {
    Error e;
    std::uint16_t status;
    std::string message;
  };
  // Known codes have a text of their own and the others a general one that names the code, or the
  // status when there is no code. An error that came without a status, such as a timeout, is
  // reported as 500.
  const std::vector<Case> cases = {
      {{ErrorKind::Service, 403, "AccessDeniedException", "no", "", true},
       403,
       "Your AWS credentials do not have permission to access Bedrock. Please check your IAM "
       "permissions in your AWS account or contact your AWS administrator."},
      {{ErrorKind::Service, 400, "ValidationException", "bad region", "", true},
       400,
       "AWS Bedrock validation error: bad region"},
      {{ErrorKind::Service, 500, "InternalServerException", {}, "", true},
       500,
       "Failed to list Bedrock models: service error: InternalServerException"},
      {{ErrorKind::Service, 418, "", {}, "", false},
       418,
       "Failed to list Bedrock models: service error: unhandled error (no error code, status 418)"},
      {{ErrorKind::Response, 200, "", {}, "bad", false},
       200,
       "AWS Bedrock request failed with status 200: response error: bad"},
      {{ErrorKind::Timeout, {}, "", {}, "no data", false},
       500,
       "Failed to list Bedrock models: timeout: no data"},
  };
  for (const auto& c : cases) {
    auto [status, message] = bedrock::map_list_models_error(c.e);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
  // Only Claude models remain, with or without the prefix "global.". The other vendor's model and
  // the Titan one are dropped, and the set merges the id that is listed twice.
  std::vector<veltrane::aws::FoundationModelSummary> listed = {{SONNET, {}},
                                                               {"meta.llama3-8b-instruct-v1:0", {}},
                                                               {"global.anthropic.claude-x", {}},
                                                               {"global.anthropic.titan-y", {}},
                                                               {SONNET, {}}};
  EXPECT_EQ(bedrock::claude_models(listed),
            (std::set<std::string>{SONNET, "global.anthropic.claude-x"}));
}

namespace {

// Stands in for the uploader and keeps what it is given, so a test can see whether a call changed
// the upload token.
struct RecordingSink final : activity::ActivitySink {
  std::vector<std::string> tokens;
  std::size_t submitted = 0;
  void update_jwt(std::string t) override { tokens.push_back(std::move(t)); }
  void submit(activity::AgentActivity) override { ++submitted; }
};

}  // namespace

TEST(KeyValidation, OneMinimalCallThatLeavesTheUploadTokenAlone) {
  Fake fake;
  fake.reply({200,
              {R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":3,)"
               R"("completion_tokens":1}})"}});
  // validate_key() builds its driver itself, so the base address can be changed only through the
  // environment, and before the call. It is removed right after, so that later calls are not sent
  // to this fake.
  setenv("VELTRANE_OVERRIDE_XAI_API_BASE", fake.base().c_str(), 1);
  RecordingSink sink;
  // Only the sink is replaced, the rest are the default services. The sink is declared first, so
  // it outlives the services that point to it.
  Services svc = default_services();
  svc.sink = &sink;
  auto out = key_validation::validate_key("xai", "x-key", std::nullopt, svc, {});
  unsetenv("VELTRANE_OVERRIDE_XAI_API_BASE");
  ASSERT_EQ(out.responses.size(), 1u);
  const auto& r = out.responses[0];
  // This has to hold before the completion is used, which an error response does not have.
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(r.completion->model, "grok-4.3");
  // The validated key belongs to the user, so the call is not charged to credits, which is what
  // the builder sets by default.
  EXPECT_EQ(r.completion->usage.billing_mode, BillingMode::custom_keys);
  EXPECT_TRUE(sink.tokens.empty());  // "key_validator" is no credential for the uploader
  ASSERT_EQ(fake.received.size(), 1u);
  auto body = ordered_json::parse(fake.last().body);
  // A single token is enough to learn whether the key is accepted, and keeps the call cheap.
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(fake.last().get_header_value("Authorization"), "Bearer x-key");

  // Provider names are matched exactly as written, so "XAI" is unknown where "xai" is not.
  auto bad = key_validation::validate_key("XAI", "k", std::nullopt, svc, {});
  ASSERT_EQ(bad.responses.size(), 1u);
  ASSERT_EQ(bad.responses[0].errors.size(), 1u);
  EXPECT_EQ(bad.responses[0].errors[0].error_type, "invalid_provider");
  EXPECT_EQ(bad.responses[0].errors[0].error_message, "Unsupported provider: XAI");
  // The count is still that of the first validation: an unknown provider is refused without any
  // request.
  EXPECT_EQ(fake.received.size(), 1u);
}
