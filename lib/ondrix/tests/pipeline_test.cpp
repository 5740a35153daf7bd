// The attempt loop, retries in virtual time, classification, pricing and the product API client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <thread>

#include "cloud_internal.h"
#include "inference_internal.h"
#include "log_internal.h"
#include "ondrix/cloud.h"
#include "ondrix/errors.h"
#include "ondrix/inference.h"
#include "pricing_internal.h"

using namespace ondrix;
using namespace std::chrono_literals;
using error::CompletionError;
using veltrane::tasks::CancelToken;
using veltrane::tasks::ManualClock;

namespace {

// A driver that answers from a script: each call takes the next outcome (the last repeats).
class ScriptedDriver final : public Driver {
 public:
  // The script must hold at least one result, because complete() takes the front without looking
  // whether the deque is empty.
  ScriptedDriver(std::uint8_t provider, std::deque<CompletionResult> script)
      : provider_(provider), script_(std::move(script)) {}
  std::uint8_t provider() const override { return provider_; }
  // This is the name of the provider's model at index 1, which is why errors from a driver of
  // provider 2 are expected to name "gemini-3.1-flash-lite".
  std::string_view model() const override { return models::model_name(provider_, 1); }
  // The interface makes this call const, so the records and the script it changes are mutable.
  // Each call notes the key and the prompt before it answers, so the length of prompts_seen is the
  // number of attempts made.
  CompletionResult complete(const ApiKeyConfig& key, std::string prompt, const LlmArgs&,
                            const CallContext&) const override {
    std::lock_guard lock(mu_);
    // An absent key is noted as an empty text, so keys_seen does not tell the two apart.
    keys_seen.push_back(key.api_key.value_or(""));
    prompts_seen.push_back(std::move(prompt));
    auto r = script_.front();
    // The last result stays in the deque, so a script of one entry answers any number of attempts:
    // with {api(503)} all five tries see 503.
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  mutable std::vector<std::string> keys_seen, prompts_seen;

 private:
  std::uint8_t provider_;
  mutable std::mutex mu_;
  mutable std::deque<CompletionResult> script_;
};

// Goes through the real builder, so the result is priced and named as a driver's would be. The
// counts are those the pricing test expects to cost 0.001 for provider 2, model 1.
CompletionResult ok(std::string text) {
  completion_builder::Reply r;
  r.output = std::move(text);
  r.provider = 2;
  r.model_index = 1;
  r.in_tokens = 1000;
  r.out_tokens = 500;
  return completion_builder::build_completion(std::move(r));
}

// A failed result with a fixed text; "busy" turns up again in the expected log line after the
// status.
CompletionResult api(std::uint16_t status) {
  return std::unexpected(CompletionError::api(status, "busy"));
}

// Collects the warnings of the shared logger while it lives. Two of these must not overlap: the
// destructor sets the observer to null and does not put an earlier one back.
struct LogCapture {
  std::vector<std::string> warnings;
  std::mutex mu;
  LogCapture() {
    // The callback holds a pointer to this object, so the observer has to be removed before the
    // members go away, which the destructor body does.
    log::odx.set_observer([this](const quennet::ObservedRecord& r) {
      const log::Level l = r.level;
      const std::string_view m = r.message;
      // Records may be logged from several threads, so the append is done under the lock.
      std::lock_guard lock(mu);
      if (l == log::Level::Warn) warnings.emplace_back(m);
    });
  }
  ~LogCapture() { log::odx.set_observer(nullptr); }
};

// A product API on loopback; each test sets the handlers it needs.
struct FakeProductApi {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Binding here, before anything listens, gives base() its port while the test is still adding
  // handlers.
  FakeProductApi() { port = server.bind_to_any_port("127.0.0.1"); }
  // Call this after the handlers are set; it serves on its own thread, because listen_after_bind()
  // returns only once the server stops.
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // Stopping the server is what lets the thread end, so it comes before the join. A fake that was
  // never started has no thread to join.
  ~FakeProductApi() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

// The attempts run against a ManualClock, which records the delays instead of waiting them out, so
// 15 seconds of backoff cost no real time.
TEST(RetryLoop, DriverRetriesRetryableStatusesWithDoublingDelays) {
  struct Case {
    std::uint16_t status;
    std::size_t calls;
    std::vector<veltrane::tasks::Millis> sleeps;
  };
  // Five attempts have four gaps between them; nothing is slept after the last failure.
  const std::vector<veltrane::tasks::Millis> doubling = {1000ms, 2000ms, 4000ms, 8000ms};
  // Not every 5xx is retried: 503 and 529 are, while 501 and 504 fail on the first attempt just as
  // 400 does.
  for (const auto& c : {Case{503, 5, doubling}, Case{529, 5, doubling}, Case{429, 5, doubling},
                        Case{400, 1, {}}, Case{501, 1, {}}, Case{504, 1, {}}}) {
    // The clock and the log capture are new for each status, since the sleeps and warnings they
    // hold add up over their lifetime.
    ManualClock clock;
    LogCapture logs;
    Services svc;
    svc.clock = &clock;
    ScriptedDriver d(2, {api(c.status)});
    LlmArgs args;
    auto r = retry_inference::attempt_driver_with_retries(d, ApiKeyConfig{}, "p", args, svc,
                                                          CancelToken());
    ASSERT_FALSE(r);
    // The driver notes one prompt per attempt, so this counts the calls that reached it.
    EXPECT_EQ(d.prompts_seen.size(), c.calls) << c.status;
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.status;
    EXPECT_EQ(r.error().attempts, 5u);  // the configured count, whatever was made
    EXPECT_EQ(r.error().status_code, c.status);
    EXPECT_EQ(r.error().model, "gemini-3.1-flash-lite");
    // There is one warning for each retry, not for each failure: four for five calls, none for a
    // single call. The guard below keeps the index off an empty list.
    ASSERT_EQ(logs.warnings.size(), c.calls - 1);
    if (!logs.warnings.empty()) {
      // attempt=1 is the attempt that just failed and delay_ms is the sleep that follows it, so
      // the first line pairs with the first entry of the clock's sleeps.
      EXPECT_EQ(logs.warnings[0],
                "retrying operation attempt=1 max=5 delay_ms=1000 error=API error (" +
                    std::to_string(c.status) + "): busy");
    }
  }
}

TEST(RetryLoop, ConnectionFailureIsNotRetriedAndCarriesNoStatus) {
  ManualClock clock;
  Services svc;
  svc.clock = &clock;
  // The failure is one where no reply came at all, so there is no status from which a retry could
  // be decided.
  ScriptedDriver d(2,
                   {std::unexpected(CompletionError::request_failed(
                       {veltrane::http::ErrorKind::Connect, "Couldn't connect", std::nullopt}))});
  auto r = retry_inference::attempt_driver_with_retries(d, ApiKeyConfig{}, "p", LlmArgs{}, svc,
                                                        CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(d.prompts_seen.size(), 1u);
  // This is the same code that classification gives for an absent status.
  EXPECT_EQ(r.error().error_type, "provider_unavailable");
  EXPECT_FALSE(r.error().status_code);
  EXPECT_EQ(r.error().error_message, "Request failed: Couldn't connect");
}

// The product API has a longer schedule than the drivers: twenty attempts beginning at 500 ms,
// against five beginning at one second.
TEST(RetryLoop, ProductApiGivesUpAfterTwentyAttempts) {
  ManualClock clock;
  LogCapture logs;
  // nothing listens on port 1: every attempt is a connection failure
  billing::CloudApi api("http://127.0.0.1:1", veltrane::http::make_client(), clock);
  auto r = billing::fetch_api_keys(api, "tok", CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, billing::CloudRequestError::Kind::Network);
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 19u);
  EXPECT_EQ(sleeps.front(), 500ms);
  // The first delay is doubled 18 times: 500 ms * 262144 = 131072000 ms, about 36 hours. The
  // doubling is thus not capped within the twenty attempts, and only a manual clock makes it
  // testable.
  EXPECT_EQ(sleeps.back(), veltrane::tasks::Millis(131'072'000));
  EXPECT_EQ(logs.warnings.size(), 19u);
  EXPECT_EQ(logs.warnings.back().find("tok"), std::string::npos);  // the credential never logs

  // a credential that cannot be a header value is never sent, and never retried
  ManualClock clock2;
  // A second clock starts with no sleeps, so an empty list later proves that nothing was retried
  // through this client.
  billing::CloudApi api2("http://127.0.0.1:1", veltrane::http::make_client(), clock2);
  // The reported position counts from zero: the three letters take bytes 0 to 2 and the carriage
  // return is byte 3. The line feed after it is not named, as the first bad character decides.
  auto bad = billing::fetch_api_keys(api2, "tok\r\nX-Evil: 1", CancelToken());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().build_failure);
  EXPECT_TRUE(clock2.sleeps().empty());
  // The error describes the bad character but must not repeat the credential it was found in.
  EXPECT_EQ(bad.error().display().find("Evil"), std::string::npos);
  // it says what cannot be sent and why; a tab is a header value's own
  EXPECT_EQ(bad.error().text,
            "the user id cannot be sent in a request header: it holds the control character "
            "U+000D (carriage return) at byte 3, and a header value may hold no control "
            "character but a tab");
  // The first token needs its length spelled out: a string_view made from the pointer alone would
  // stop at the zero byte and be empty, and no control character would be tried.
  for (std::string_view token : {std::string_view("\x00", 1), std::string_view("a\nb"),
                                 std::string_view("a\x7f"), std::string_view("\x1b")}) {
    auto refused = billing::fetch_api_keys(api2, std::string(token), CancelToken());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().build_failure);
    EXPECT_TRUE(refused.error().text.starts_with("the user id cannot be sent in a request header"))
        << refused.error().text;
  }
  // The clock has served every refusal so far, so this covers the four tokens of the loop as well.
  EXPECT_TRUE(clock2.sleeps().empty());
  auto tab = billing::fetch_api_keys(api2, "to\tk", CancelToken());
  ASSERT_FALSE(tab);
  EXPECT_FALSE(tab.error().build_failure);  // sent, and nothing listens there
}

// An error body is read in the character set its reply declares; UTF-8 (each ill-formed part
// one U+FFFD) where it declares none or one that is not known.
TEST(ProductApi, ErrorBodiesAreReadInTheirDeclaredCharset) {
  // The body holds raw bytes in the declared character set, and text is the UTF-8 expected after
  // conversion.
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // The same byte E9 reads as an e with acute where Latin-1 is declared, and as U+FFFD where UTF-8
  // applies. Names are matched whatever their case, quotes or place among the parameters. The
  // UTF-16 body is given its length, since it contains zero bytes.
  const std::vector<Case> cases = {
      {"text/plain; charset=iso-8859-1", "caf\xe9", "caf\u00e9"},
      {"text/plain;charset=\"ISO-8859-1\"", "caf\xe9", "caf\u00e9"},
      {"text/plain; format=flowed; Charset=latin1", "caf\xe9", "caf\u00e9"},
      {"text/plain; charset=windows-1252", "\x80 5", "\u20ac 5"},
      {"text/plain; charset=utf-16le", std::string("c\0a\0f\0\xe9\0", 8), "caf\u00e9"},
      {"text/plain; charset=shift_jis", "\x83\x4e", "\u30af"},
      {"text/plain; charset=utf-8", "caf\xc3\xa9 caf\xe9", "caf\u00e9 caf\ufffd"},
      {"text/plain", "caf\xe9", "caf\ufffd"},
      {"text/plain; charset=no-such-set", "caf\xe9", "caf\ufffd"},
      {"text/plain; charset=", "caf\xe9", "caf\ufffd"},
  };
  FakeProductApi fake;
  // The handler runs on the server's thread and holds a reference to cases, which is declared
  // before the fake and so outlives it.
  fake.server.Post("/billing/credits", [&](const httplib::Request& r, httplib::Response& res) {
    // The client sends the index of the case as the inference id, so the handler finds the right
    // body without a counter shared between threads.
    const auto& c = cases.at(std::stoul(Json::parse(r.body).at("inference_id").get<std::string>()));
    res.status = 400;
    res.set_content(c.body, c.content_type);
  });
  fake.start();
  ManualClock clock;
  billing::CloudApi api(fake.base(), veltrane::http::make_client(), clock);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = billing::deduct_credits(api, "ok", 0.5, std::to_string(i), 2, "m", CancelToken());
    ASSERT_FALSE(r) << cases[i].content_type;
    // The decoded body is placed after a fixed prefix, so only the part behind it varies with the
    // character set.
    EXPECT_EQ(r.error().error_message, "Credit deduction failed: " + cases[i].text)
        << cases[i].content_type;
    EXPECT_EQ(r.error().status_code, 400);
  }
}

// One fake serves every form of reply. The bearer token, which the caller passes as the user id,
// selects what comes back.
TEST(ProductApi, RepliesAndTheirErrors) {
  FakeProductApi fake;
  std::atomic<int> calls{0};
  // Every key request overwrites these, so they are looked at right after the fetch they belong
  // to.
  std::string seen_auth, seen_agent, seen_type;
  fake.server.Get("/org/api-keys", [&](const httplib::Request& r, httplib::Response& res) {
    ++calls;
    seen_auth = r.get_header_value("Authorization");
    seen_agent = r.get_header_value("User-Agent");
    seen_type = r.get_header_value("content-type");
    std::string who = r.get_header_value("Authorization");
    if (who == "Bearer ok")
      res.set_content(R"({"is_custom_keys": false, "providers": {
          "google": {"api_key": "g", "key_origin": {"custom": null}, "fallback_api_key": "f"},
          "google": {"api_key": "g2"},
          "openai": ["o"], "bedrock": {"api_key": null, "params": {"s": {"t": 1, "t": 2}}}, "extra": {"whatever": [1]}}})",
                      "application/json");
    else if (who == "Bearer ignored")  // members no record names hold repeats and huge numbers
      res.set_content(R"({"is_custom_keys": true, "meta": {"a": 1, "a": 2, "n": 1e400},
          "providers": {"google": {"api_key": "g", "scope": [{"x": 1, "x": -1e999}], "n": 2e308}}})",
                      "application/json");
    else if (who == "Bearer hugekept")
      res.set_content(
          R"({"is_custom_keys": true, "providers": {"google": {"api_key": "g", "params": {"n": 1e400}}}})",
          "application/json");
    else if (who == "Bearer 404") {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    } else if (who == "Bearer text")
      res.set_content("plain text", "text/plain");
    else if (who == "Bearer dup")
      res.set_content(R"({"is_custom_keys": true, "is_custom_keys": false, "providers": {}})",
                      "application/json");
    else if (who == "Bearer dupkey")
      res.set_content(
          R"({"is_custom_keys": true, "providers": {"google": {"api_key": "a", "params": {"p": 1, "p": 2}, "api_key": "b"}}})",
          "application/json");
    else if (who == "Bearer origin")
      res.set_content(
          R"({"is_custom_keys": true, "providers": {"google": {"api_key": "k", "key_origin": "mine"}}})",
          "application/json");
    else if (who == "Bearer 429") {
      // This is the one failure here that is retried, so a single fetch with this token reaches
      // the handler twenty times.
      res.status = 429;
      res.set_content("slow down", "text/plain");
    }
  });
  // Only the balance is needed from this reply; the repeated key and the numbers beyond a double
  // sit in other members and must not spoil it.
  fake.server.Get("/billing/credits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"balance": 2, "history": [{"d": 1, "d": 1e400}], "cap": -1e999})",
                    "application/json");
  });
  fake.server.Post("/billing/credits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"note": {"n": 1.5e400}, "credits_spent": 1.25})", "application/json");
  });
  fake.start();
  ManualClock clock;
  billing::CloudApi api(fake.base(), veltrane::http::make_client(), clock);

  auto credits = billing::check_credits(api, "ok", CancelToken());
  EXPECT_EQ(credits.kind, billing::CreditCheckResult::Kind::Answer) << credits.text;
  EXPECT_TRUE(credits.has_credits);
  auto spent = billing::deduct_credits(api, "ok", 0.5, "act-1", 2, "m", CancelToken());
  ASSERT_TRUE(spent) << spent.error().error_message.value_or("");
  // The amount asked for was 0.5, so 1.25 can only come from "credits_spent" in the reply.
  EXPECT_EQ(*spent, 1.25);

  auto keys = billing::fetch_api_keys(api, "ok", CancelToken());
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(seen_auth, "Bearer ok");
  EXPECT_EQ(seen_agent, "ondrix/0.1.0");
  // A header that was not sent reads as an empty text, so this says that the GET carries no
  // content type.
  EXPECT_EQ(seen_type, "");
  EXPECT_EQ(keys->providers.at("google").api_key, "g2");  // a repeated provider: the later wins
  // The later google record names no origin and so reads as system. Nothing is merged from the
  // earlier one, whose origin was custom.
  EXPECT_EQ(keys->providers.at("google").key_origin, KeyOrigin::system);
  // This record came as the array ["o"], whose first element is taken as the key.
  EXPECT_EQ(keys->providers.at("openai").api_key, "o");
  // A null key leaves the optional empty, and the provider is still listed.
  EXPECT_FALSE(keys->providers.at("bedrock").api_key);
  // Repeats are allowed inside the free-form parameters, and the last value of "t" stands.
  EXPECT_EQ(keys->providers.at("bedrock").params, Json::parse(R"({"s": {"t": 2}})"));  // free-form
  // A provider name that nothing else here knows is kept, although its only member is one that is
  // not read.
  EXPECT_TRUE(keys->providers.count("extra"));

  auto ignored = billing::fetch_api_keys(api, "ignored", CancelToken());
  ASSERT_TRUE(ignored) << ignored.error().display();
  EXPECT_TRUE(ignored->is_custom_keys);
  EXPECT_EQ(ignored->providers.at("google").api_key, "g");

  struct Case {
    const char* token;
    billing::CloudRequestError::Kind kind;
    std::size_t sleeps;
  };
  using K = billing::CloudRequestError::Kind;
  // A repeated member of a record is an error, unlike a repeated provider name. A number beyond a
  // double is an error too once it sits in "params", which is kept. Of all these failures only 429
  // is tried again, 19 times.
  for (auto c : {Case{"404", K::Http, 0}, Case{"text", K::Deserialization, 0},
                 Case{"dup", K::Deserialization, 0}, Case{"dupkey", K::Deserialization, 0},
                 Case{"origin", K::Deserialization, 0}, Case{"hugekept", K::Deserialization, 0},
                 Case{"429", K::Http, 19}}) {
    // Each case has its own clock, so its count of sleeps is not mixed with those before it.
    ManualClock local;
    billing::CloudApi a(fake.base(), veltrane::http::make_client(), local);
    auto r = billing::fetch_api_keys(a, c.token, CancelToken());
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().kind, c.kind) << c.token << " " << r.error().display();
    EXPECT_EQ(local.sleeps().size(), c.sleeps) << c.token;
  }
  ManualClock local;
  billing::CloudApi a(fake.base(), veltrane::http::make_client(), local);
  EXPECT_EQ(billing::fetch_api_keys(a, "404", CancelToken()).error().display(),
            "HTTP 404 error: no such thing");
}

// The plan lists the attempts in the order they would be made: keys of the user's own, then system
// keys, then fallback keys, and last an error for each driver that cannot run.
TEST(AttemptPlan, CustomKeysFirstThenSystemFallbackAndSkips) {
  DriverList drivers;
  drivers.push_back(std::make_unique<ScriptedDriver>(2, std::deque<CompletionResult>{ok("g")}));
  drivers.push_back(std::make_unique<ScriptedDriver>(1, std::deque<CompletionResult>{ok("o")}));
  drivers.push_back(std::make_unique<ScriptedDriver>(4, std::deque<CompletionResult>{ok("b")}));
  drivers.push_back(std::make_unique<ScriptedDriver>(5, std::deque<CompletionResult>{ok("x")}));
  // Only two of the four drivers have a record here; those of providers 4 and 5 must come out as
  // errors, not as runs.
  std::map<std::string, ApiKeyConfig> providers;
  providers["google"] = {"gk", std::nullopt, std::nullopt, KeyOrigin::system};
  providers["openai"] = {"ok", Json{{"p", 1}}, "ofb", KeyOrigin::custom};
  auto plan = inference::build_attempt_plan(drivers, providers);
  ASSERT_EQ(plan.size(), 5u);
  // std::get throws when the entry holds the other alternative, so an error in the place of a run
  // fails the test at once.
  auto run = [&](std::size_t i) { return std::get<inference::AttemptRun>(plan[i]); };
  EXPECT_EQ(run(0).driver, 1u);
  EXPECT_EQ(run(0).key.api_key, "ok");
  // The number is a position in the driver list, not a provider number: position 0 holds the
  // driver of provider 2.
  EXPECT_EQ(run(1).driver, 0u);
  EXPECT_EQ(run(2).driver, 1u);
  EXPECT_EQ(run(2).key.api_key, "ofb");
  // The fallback key counts as a system key although the record it comes from is marked custom.
  // The record's parameters go with it unchanged.
  EXPECT_EQ(run(2).key.key_origin, KeyOrigin::system);
  EXPECT_EQ(run(2).key.params, (Json{{"p", 1}}));
  EXPECT_EQ(std::get<LlmError>(plan[3]).error_message,
            "No API key configuration for provider: bedrock");
  // This driver's entry has another code than a plain lack of configuration.
  EXPECT_EQ(std::get<LlmError>(plan[4]).error_type, "provider_not_reached");
}

TEST(ErrorClassification, StatusesAndActivityClasses) {
  struct S {
    std::optional<std::uint16_t> status;
    const char* code;
  };
  // The groups do not follow the hundreds: 408 goes with 429 as a rate limit, and 413, 402 and 499
  // are left in the general class although other 4xx codes have their own.
  for (auto c :
       {S{std::nullopt, "provider_unavailable"}, S{400, "provider_invalid_request"},
        S{404, "provider_invalid_request"}, S{422, "provider_invalid_request"},
        S{401, "provider_auth_failed"}, S{403, "provider_auth_failed"},
        S{408, "provider_rate_limit"}, S{429, "provider_rate_limit"},
        S{500, "provider_unavailable"}, S{529, "provider_unavailable"}, S{413, "provider_error"},
        S{402, "provider_error"}, S{499, "provider_error"}, S{302, "provider_error"}})
    EXPECT_EQ(error::classify_provider_status(c.status).code, c.code) << c.status.value_or(0);
  using types::ActivityErrorType;
  struct A {
    const char* code;
    ActivityErrorType t;
  };
  // The code cannot be found by looking for "rate_limit" alone: "billing_check_rate_limit" is a
  // validation error, while "rate_limited_fetching_keys" is a rate limit. "x_timeout" shows that
  // an otherwise unknown code is recognised by its ending.
  for (auto c : {A{"billing_check_rate_limit", ActivityErrorType::validation_error},
                 A{"rate_limited_fetching_keys", ActivityErrorType::rate_limit_error},
                 A{"provider_response_invalid", ActivityErrorType::validation_error},
                 A{"request_invalid", ActivityErrorType::validation_error},
                 A{"cloud_api_unavailable", ActivityErrorType::llm_provider_error},
                 A{"auth_missing", ActivityErrorType::llm_provider_error},
                 A{"provider_not_reached", ActivityErrorType::llm_provider_error},
                 A{"x_timeout", ActivityErrorType::timeout_error}})
    EXPECT_EQ(types::activity_error_type_from_llm_error_type(c.code), c.t) << c.code;
  EXPECT_EQ(CompletionError::api(503, "busy").display(), "API error (503): busy");
}

TEST(CompletionPricing, TableAndBuilder) {
  EXPECT_DOUBLE_EQ(pricing::calculate_completion_price(2, 1, 1000, 500, {}, {}, {}), 0.001);
  // The three last arguments are tokens written to the five-minute cache, written to the one-hour
  // cache, and read from a cache. An empty one adds nothing to the price.
  EXPECT_NEAR(pricing::calculate_completion_price(0, 0, 100, 10, 1000, {}, 2000), 0.0048, 1e-12);
  // Cache reads alone are charged here: 1000 tokens for 0.00001, which is 0.01 per million.
  EXPECT_NEAR(pricing::calculate_completion_price(1, 0, 0, 0, {}, {}, 1000), 0.00001, 1e-15);
  EXPECT_EQ(pricing::calculate_completion_price(4, 0, 0, 0, {}, {}, 1000), 0.0);
  EXPECT_EQ(pricing::calculate_completion_price(9, 9, 10, 10, {}, {}, {}), 0.0);  // no crash
  completion_builder::Reply r;
  r.provider = 2;
  r.model_index = 0;
  r.duration_secs = 5;
  r.duration_nanos = 250;
  // The reply is passed as an lvalue, so it is still whole when it is changed and built once more
  // below.
  auto c = completion_builder::build_completion(r);
  // Five seconds are 5000000000 ns, and the 250 ns are added to that.
  EXPECT_EQ(c.duration_ns, 5'000'000'250);
  EXPECT_EQ(c.model, "gemini-3-flash-preview");
  EXPECT_EQ(c.usage.model, c.model);
  EXPECT_EQ(c.usage.billing_mode, BillingMode::credits);
  EXPECT_TRUE(c.inference_id.empty());
  // So many seconds do not fit into nanoseconds of 64 bits; the builder has to stop at the largest
  // signed value and not wrap around.
  r.duration_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(completion_builder::build_completion(r).duration_ns,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(billing::deduction_body(0.0123, "A"), R"({"cost_usd":0.0123,"inference_id":"A"})");
  // JSON has no form for a value that is not a number, so the cost is written as null and the body
  // stays valid.
  EXPECT_EQ(billing::deduction_body(std::nan(""), "A"), R"({"cost_usd":null,"inference_id":"A"})");
}
