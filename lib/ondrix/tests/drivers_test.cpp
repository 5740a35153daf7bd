// The Google driver's wire form and reply handling, the SSE reader, policy and history pieces.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "drivers/sse_internal.h"
#include "history_internal.h"
#include "ondrix/google.h"
#include "ondrix/policy.h"
#include "utf8/utf8.h"

using namespace ondrix;
using namespace ondrix::drivers;
using veltrane::tasks::CancelToken;

namespace {

// The handler compares this with the reply by content, so a case asks for a dropped connection
// simply by using it as its reply text.
constexpr const char* BROKEN = "<broken body>";

// A real HTTP server on a loopback port, run on its own thread. A test sets `reply` and `status`
// before a call and reads the `last_` fields after the call has returned. These fields have no
// lock, so none may be touched while a request is in flight. The handler holds `this`, so the
// object must stay in place.
struct FakeGoogle {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string reply = "{}";
  int status = 200;
  std::string last_path, last_body, last_query_key;
  FakeGoogle() {
    // The pattern takes whatever follows `models/`, so the plain and the streaming method both
    // land here and a test tells them apart by `last_path`.
    server.Post(R"(/v1alpha/models/(.*))", [this](const httplib::Request& r,
                                                  httplib::Response& res) {
      last_path = r.path;
      last_body = r.body;
      // A missing parameter reads as an empty string, which is what the call without a key relies
      // on.
      last_query_key = r.get_param_value("key");
      // Set before the branch, so that a broken reply still arrives with its own status.
      res.status = status;
      if (reply == BROKEN) {  // the head, part of the body, then the connection drops
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
          sink.write("par", 3);
          return false;
        });
        return;
      }
      res.set_content(reply, "application/json");
    });
    // Binding happens here and not on the new thread, so the port is known before `base()` can be
    // called.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FakeGoogle() {
    // `listen_after_bind` returns once the server is stopped; joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Temperature and token limit are fixed because the wire test spells them out. Budget and level
// stay parameters, so that a test can also leave them out of the body.
google::GoogleDriver make_driver(const FakeGoogle& f, std::optional<std::uint32_t> budget,
                                 std::optional<ReasoningLevel> level) {
  google::GoogleDriverOptions o;
  o.sampling.temperature = 1.0;
  o.sampling.max_tokens = 15000;
  o.thinking_budget = budget;
  o.thinking_level = level;
  // This selector gives the `gemini-3.1-flash-lite` seen in the paths below, and the price check
  // uses that model's rates.
  o.model_selector = 1;
  return google::GoogleDriver(o, veltrane::http::make_client(), f.base());
}

ApiKeyConfig key(std::string k) {
  ApiKeyConfig c;
  c.api_key = std::move(k);
  return c;
}

ChatMessage msg(Role role, std::string text, std::optional<std::string> sig = std::nullopt) {
  ChatMessage m;
  m.role = role;
  m.prompt_params = Json{{"content", std::move(text)}};
  m.thought_signature = std::move(sig);
  return m;
}

}  // namespace

// Pins the body twice: once as an exact string, then member by member for a request with a system
// prompt and history.
TEST(GoogleDriver, RequestWireForm) {
  FakeGoogle fake;
  fake.reply = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  auto d = make_driver(fake, 1024u, ReasoningLevel::high);
  LlmArgs args;
  // A string comparison, so member order counts and the temperature must be written `1.0`, not
  // `1`. With default arguments there is no `system_instruction` member at all.
  EXPECT_EQ(
      d.request_body("hi", args),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generation_config":{"temperature":1.0,"maxOutputTokens":15000,"thinking_config":{"include_thoughts":true,"thinkingBudget":1024,"thinkingLevel":"high"}},"safety_settings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"OFF"},{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"OFF"},{"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"OFF"},{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"OFF"}]})");
  args.compiled_system_prompt = "sys";
  args.compiled_history =
      std::vector<ChatMessage>{msg(Role::System, "s"), msg(Role::Assistant, "a", "sig")};
  auto bare = make_driver(fake, std::nullopt, std::nullopt);
  auto body = Json::parse(bare.request_body("hi", args));
  // The history's System entry goes out under the role `user`; the compiled system prompt travels
  // apart from `contents`, in `system_instruction`.
  EXPECT_EQ(body["contents"][0]["role"], "user");
  // The assistant's role is renamed to `model`, and its signature sits in the same part as the
  // text. The extra braces make `parts` an array of one object.
  EXPECT_EQ(body["contents"][1],
            (Json{{"role", "model"}, {"parts", {{{"text", "a"}, {"thoughtSignature", "sig"}}}}}));
  EXPECT_EQ(body["system_instruction"], (Json{{"parts", {{{"text", "sys"}}}}}));
  // Comparing the whole object shows that an unset budget and level are left out, not sent as
  // null.
  EXPECT_EQ(body["generation_config"]["thinking_config"], (Json{{"include_thoughts", true}}));

  CallContext ctx{&veltrane::tasks::real_clock(), CancelToken()};
  // Each special character here has a meaning in a URL: sent raw, `&` would end the parameter and
  // `#` would cut off the rest.
  auto r = d.complete(key("k/&?#"), "hi", LlmArgs{}, ctx);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(fake.last_path, "/v1alpha/models/gemini-3.1-flash-lite:generateContent");
  EXPECT_EQ(fake.last_query_key, "k/&?#");  // encoded on the wire, decoded by the server
  // A config without a key is no error for the driver: the request still goes out. The check below
  // cannot tell an empty parameter from a missing one.
  auto no_key = d.complete(ApiKeyConfig{}, "hi", LlmArgs{}, ctx);
  ASSERT_TRUE(no_key);
  EXPECT_EQ(fake.last_query_key, "");
}

// Runs each row through one driver and one server. Calls are made one after another, so changing
// the server's fields between them is fine.
TEST(GoogleDriver, RepliesBecomeCompletionsOrErrors) {
  FakeGoogle fake;
  auto d = make_driver(fake, std::nullopt, std::nullopt);
  CallContext ctx{&veltrane::tasks::real_clock(), CancelToken()};
  struct Case {
    int status;
    std::string reply;
    bool streaming;
    std::optional<error::CompletionError::Kind> error;
    // Left empty in an error row, it skips the display check and just the kind is compared.
    std::string expect;  // output, or the error display
  };
  using K = error::CompletionError::Kind;
  // In the first row the thought `t` goes to the trace and the second candidate is ignored, so `x`
  // and `y` give `xy`. A number too large for a double is harmless in a skipped member but a Json
  // error in `promptTokenCount`. A streamed reply must be an array: an empty one is an Api error
  // with status 500, while a bare object is a Json error.
  std::vector<Case> cases = {
      {200,
       R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"t","thought":true},{"text":"y","thoughtSignature":"s1"}]}},{"content":{"parts":[{"text":"other"}]}}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":7}})",
       false, std::nullopt, "xy"},
      // members not listed are skipped whatever they hold: keys given twice, numbers beyond a
      // double
      {200,
       R"({"candidates":[{"content":{"parts":[{"text":"x","x":{"n":1,"n":2}},{"text":"t","thought":true},{"text":"y","thoughtSignature":"s1"}],"role":"model"},"avgLogprobs":-1e999,"safetyRatings":[{"p":1e400,"p":2}]}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":7,"trafficType":1.5e400},"modelVersion":{"v":1,"v":2}})",
       false, std::nullopt, "xy"},
      {200,
       R"([{"candidates":[{"content":{"parts":[{"text":"a"}]},"score":1e400}]}, {"candidates":[{"content":{"parts":[{"text":"b"},{"text":"c","thought":true}]}}],"usageMetadata":{"promptTokenCount":3},"id":{"k":1,"k":1e999}}])",
       true, std::nullopt, "ab"},
      {200,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":1e400}})",
       false, K::Json, ""},
      {403, "denied", false, K::Api, "API error (403): denied"},
      {500, BROKEN, false, K::Api, "API error (500): Unknown error"},
      {200, R"({"promptFeedback":{"blockReason":"R"}})", false, K::Api,
       "API error (400): Content was blocked by safety filters. Reason: R"},
      {200, "[]", true, K::Api,
       "API error (500): No candidates returned from Google API and no block reason provided"},
      {200, R"({"candidates":[]})", true, K::Json, ""},
      {200, R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"s"}]}}]})", false, K::Json,
       "JSON parsing error: missing field `text`"},
      {200, R"({"candidates":[]} trailing)", false, K::Json, ""},
      {200,
       R"([{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}, {"candidates":[{"content":{"parts":[{"text":"b"},{"text":"c","thought":true}]}}],"usageMetadata":{"promptTokenCount":3}}])",
       true, std::nullopt, "ab"},
  };
  for (const auto& c : cases) {
    fake.status = c.status;
    fake.reply = c.reply;
    std::vector<std::string> pieces;
    LlmArgs args;
    // Setting the callback is what switches the driver to its streaming method. It holds `pieces`
    // by reference, which works because the call ends within this pass of the loop.
    if (c.streaming)
      args.stream_callback = std::make_shared<const std::function<void(std::string)>>(
          [&](std::string p) { pieces.push_back(std::move(p)); });
    auto r = d.complete(key("k"), "hi", args, ctx);
    if (c.error) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().kind, *c.error) << c.reply;
      if (!c.expect.empty()) {
        EXPECT_EQ(r.error().display(), c.expect);
      }
      // The checks below read the completion, which an error result does not have.
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error().display();
    EXPECT_EQ(r->output, c.expect);
    if (c.streaming) {
      // The streaming rows that succeed share these expected values, so a new one must yield the
      // same pieces, usage and trace. The thought `c` must not reach the callback.
      EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(fake.last_path, "/v1alpha/models/gemini-3.1-flash-lite:streamGenerateContent");
      EXPECT_EQ(r->usage.in_tokens, 3u);  // only the last element's usage counts
      EXPECT_EQ(r->thinking_trace, "c");
    } else {
      EXPECT_EQ(r->usage.in_tokens, 10u);
      // 5 candidate tokens plus 7 thought tokens: thinking is counted, and priced below, as
      // output.
      EXPECT_EQ(r->usage.out_tokens, 12u);
      EXPECT_EQ(r->thinking_trace, "t");
      EXPECT_EQ(r->thought_signature, "s1");
      // 10 tokens in cost 0.0000025 and 12 out cost 0.000018, together 0.0000205.
      EXPECT_DOUBLE_EQ(r->usage.price, 10 * 0.00000025 + 12 * 0.0000015);
    }
  }
  // A broken byte in a whole reply is read as text (U+FFFD), as in a streamed one.
  fake.status = 200;
  // Written as an ordinary literal because a raw string would keep `\xff` as four characters
  // instead of one byte.
  fake.reply = "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\xff\"}]}}]}";
  auto r = d.complete(key("k"), "hi", LlmArgs(), ctx);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->output, "a\xEF\xBF\xBD");
}

// The pieces are cut inside a JSON value and inside a three-byte character, so the reader must
// hold bytes back until a line is complete.
TEST(SseLineReader, SplitsLinesAcrossPieces) {
  ondrix::drivers::types::SseLineReader r;
  std::vector<std::string> out;
  auto feed = [&](std::string_view p) {
    for (auto& s : r.feed(p)) out.push_back(s);
  };
  feed("event: x\ndata: {\"a\"");
  // Completes the first data line and drops its `\r`. The comment line and `data:nospace` yield
  // nothing: the prefix includes the space.
  feed(":1}\r\n: comment\ndata:nospace\ndata: \xE2\x82");
  // `\xAC` completes the character begun in the piece before. `[DONE]` ends the data, so `after`
  // is not reported although it came in the same piece.
  feed("\xAC\n\ndata: [DONE]\ndata: after\n");
  for (auto& s : r.finish()) out.push_back(s);
  EXPECT_EQ(out, (std::vector<std::string>{"{\"a\":1}", "\xE2\x82\xAC"}));
  ondrix::drivers::types::SseLineReader tail;
  // No newline follows, so it is `finish` that must hand out this last line.
  tail.feed("data: last");
  EXPECT_EQ(tail.finish(), std::vector<std::string>{"last"});
  // The literal is split because a hex escape takes every hex digit after it, and `b` is one.
  EXPECT_EQ(veltrane::utf8::to_lossy("a\xff"
                                     "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DriverPolicy, DriverListsFollowThePromptKey) {
  using driver_policy::policy;
  const auto& tm = policy(PromptKey::table_map);
  ASSERT_EQ(tm.candidates.size(), 5u);
  EXPECT_EQ(tm.candidates[4].bedrock_models, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(tm.bedrock_plan->max_tokens, 4096u);
  // Thinking switched off by the request leaves both values unset.
  auto g =
      driver_policy::resolve_google_thinking(tm, ThinkingConfig{false, std::nullopt, std::nullopt});
  EXPECT_FALSE(g.budget);
  EXPECT_FALSE(g.level);
  // The request names just a level, so the budget of 1024 comes from the policy's side and is
  // combined with it.
  auto sql = driver_policy::resolve_google_thinking(
      policy(PromptKey::sql_explanation),
      ThinkingConfig{std::nullopt, ReasoningLevel::low, std::nullopt});
  EXPECT_EQ(sql.budget, 1024u);
  EXPECT_EQ(sql.level, ReasoningLevel::low);
  // every candidate gets its driver, in candidate order
  auto list = driver_policy::build_driver_list(PromptKey::table_map, std::nullopt);
  std::vector<std::pair<std::uint8_t, std::string>> built;
  for (const auto& d : *list) built.emplace_back(d->provider(), std::string(d->model()));
  EXPECT_EQ(built, (std::vector<std::pair<std::uint8_t, std::string>>{{2, "gemini-3.1-flash-lite"},
                                                                      {2, "gemini-3-flash-preview"},
                                                                      {1, "gpt-5-nano"},
                                                                      {1, "gpt-5-mini"},
                                                                      {4, "bedrock-pending"}}));
  EXPECT_EQ(policy(PromptKey::dataset_name).plan.max_tokens, 120u);
  // A policy may lack a Bedrock plan, so test for it before reading through it as done for
  // `table_map`.
  EXPECT_FALSE(policy(PromptKey::dataset_name).bedrock_plan);
}

TEST(HistoryCompiler, SpansCountUtf16OfNormalizedText) {
  // The lone `\r`, the `\r\n` pair and the final `\r` each become one `\n`.
  EXPECT_EQ(spans::normalize_prompt_text("x\r\r\ny\r"), "x\n\ny\n");
  blocks::CompiledBlock a{{"root", "a"}, "root.a", "a\r\nb", {}, blocks::CompileAs::static_};
  blocks::CompiledBlock b{
      {"root", "b"}, "root.b", "\xF0\x9F\x98\x80", {}, blocks::CompileAs::every_turn};
  auto [text, sp] = spans::text_and_spans({a, b});
  // The text comes back as it was, with `\r\n` kept, while the spans count the normalized form.
  // They are therefore no byte offsets into this string.
  EXPECT_EQ(text, "a\r\nb\xF0\x9F\x98\x80");
  ASSERT_EQ(sp.size(), 2u);
  // `a\r\nb` is four bytes but three units once normalized. The emoji is four bytes and two UTF-16
  // units, so its span runs from 3 to 5.
  EXPECT_EQ(sp[0].end, 3u);
  EXPECT_EQ(sp[1].start, 3u);
  EXPECT_EQ(sp[1].end, 5u);
  EXPECT_EQ(sp[1].compile_as, 4);
  auto empty = spans::text_and_spans({});
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
}

TEST(HistoryCompiler, UserEntriesCompileAndOthersPassThrough) {
  std::vector<ChatMessage> h = {msg(Role::User, "one"), msg(Role::Assistant, "reply"),
                                msg(Role::User, "two")};
  // A key the compiler would not give by itself, so that any rewriting of the assistant's entry
  // shows.
  h[1].prompt_key = PromptKey::data_agent_continue;
  auto r = history_compiler::compile_history(h);
  ASSERT_TRUE(r) << r.error().debug_string();
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[1].prompt_key, PromptKey::data_agent_continue);  // unchanged
  // Spans run parallel to the messages; an entry that is passed through keeps its place with an
  // empty list.
  EXPECT_TRUE(r->spans[1].empty());
  EXPECT_EQ(r->messages[0].prompt_key, PromptKey::message);
  ASSERT_TRUE(r->messages[2].content_text());
  EXPECT_NE(r->messages[2].content_text()->find("two"), std::string::npos);
  ChatMessage bad = msg(Role::User, "x");
  // An array cannot hold a `content` member. One such entry fails the whole call instead of being
  // skipped.
  bad.prompt_params = Json::array();
  auto fail = history_compiler::compile_history({bad});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind, error::PromptCompileError::Kind::InvalidPromptParams);
}
