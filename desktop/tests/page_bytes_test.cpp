#include "plugins/page_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app_state.h"
#include "codec/base64.h"
#include "codec/json_string.h"
#include "plugins/plugins.h"

namespace veltrane::desktop {
namespace {

TEST(PageBytes, LeasesTogetherNeverHoldMoreThanTheBudget) {
  ByteBudget budget(100);
  auto a = budget.take(60);
  ASSERT_TRUE(a);
  auto refused = budget.take(41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "too much file and reply data is held for the page at once (60 bytes of 100 bytes); read it "
      "again once earlier reads have finished");
  EXPECT_FALSE(a->resize(101));
  EXPECT_EQ(a->size(), 60u);  // a refused growth leaves the lease as it was
  EXPECT_TRUE(a->resize(100));
  EXPECT_FALSE(budget.take(1));
  EXPECT_TRUE(a->resize(10));  // shrinking gives back at once
  auto b = budget.take(90);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.held(), 100u);
  ByteBudget::Lease moved = std::move(*b);
  EXPECT_EQ(budget.held(), 100u);
  moved = ByteBudget::Lease();
  EXPECT_EQ(budget.held(), 10u);
  *a = ByteBudget::Lease();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.take(101));

  // Many takers at once: each sees its own refusal, and all is given back in the end.
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (auto lease = budget.take(30)) {
          (void)lease->resize(35);
          std::size_t now = budget.held(), seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 100u);
  EXPECT_EQ(budget.held(), 0u);
}

// The size an answer takes is what the reply's JSON text takes inside the bridge's JSON text.
TEST(PageBytes, AnAnswerIsMeasuredAsItTravelsToThePage) {
  auto travelled = [](std::string_view text) {
    auto reply = nlohmann::json(std::string(text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json(reply).dump(-1, ' ', false).size() - 6;  // less both texts' quotes
  };
  for (std::string_view text :
       {std::string_view(""), std::string_view("plain text"), std::string_view("\0\x01\x1f", 3),
        std::string_view("\"quoted\" \\ back"), std::string_view("\b\f\n\r\t"),
        std::string_view("\x7f"),
        std::string_view("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")})
    EXPECT_EQ(text_answer_bytes(text), travelled(text)) << nlohmann::json(std::string(text));
  // Each kind of byte at each place of a longer text, where words of eight are measured at once.
  for (char special : {'\0', '\x1f', ' ', '"', '\\', '\n', '\x7f', '~', 'z'})
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text[at] = special;
      EXPECT_EQ(text_answer_bytes(text), travelled(text)) << int(special) << " at " << at;
    }
  std::string wide(40, 'a');
  wide.replace(13, 3, "\xe2\x82\xac");
  EXPECT_EQ(text_answer_bytes(wide), travelled(wide));
  // An ill-formed byte becomes a replacement character; it is never counted short.
  for (std::string_view bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_GE(text_answer_bytes(bad), travelled(bad)) << bad.size();

  // 64 MiB of NUL bytes: seven bytes each on the way, far past what the page can be handed.
  const std::string nul(64u << 20, '\0');
  EXPECT_EQ(text_answer_bytes(nul), 7 * nul.size());
  auto refused = check_answer_size(text_answer_bytes(nul), "read of /x/nul.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the answer to this read of /x/nul.bin would take 469762048 bytes, "
            "more than the " +
                std::to_string(MAX_ANSWER_BYTES) + " bytes an answer to the page may take");
  // The largest file a read admits still goes back whole as base64, and as plain text.
  EXPECT_TRUE(check_answer_size(base64_answer_bytes(MAX_READ_BYTES), "read"));
  EXPECT_TRUE(check_answer_size(MAX_READ_BYTES, "read"));
  EXPECT_FALSE(check_answer_size(base64_answer_bytes(MAX_READ_BYTES) + 1, "read"));
}

TEST(PageBytes, AnyAnswerTooLargeToReachThePageBecomesARefusal) {
  const nlohmann::json value = {{"name", "a \"b\"\n"}, {"list", {"x", {"y", "\u0001"}}}, {"n", 7}};
  const std::size_t travelled = nlohmann::json(value.dump()).dump().size();
  EXPECT_GE(json_answer_bytes(value), travelled);
  EXPECT_LE(json_answer_bytes(value), travelled + 64);

  struct Answer : webview::Reply {
    std::promise<std::pair<bool, nlohmann::json>> got;
    void resolve(nlohmann::json v) override { got.set_value({true, std::move(v)}); }
    void reject(nlohmann::json v) override { got.set_value({false, std::move(v)}); }
  };
  AppState state;
  const std::string nul(64u << 20, '\0');
  state.commands.add({"huge", CommandMode::Sync, {}, [&](CommandCall& c) {
                        c.reply->resolve(c.args.value("small", false) ? "ok" : nul);
                      }});
  for (bool small : {false, true}) {
    auto reply = std::make_shared<Answer>();
    auto answer = reply->got.get_future();
    webview::Invocation inv{"main", "huge", {{"small", small}}, reply};
    ASSERT_TRUE(state.commands.dispatch(state, inv));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, got] = answer.get();
    if (small) {
      EXPECT_EQ(got, "ok");
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(got.get_ref<const std::string&>().starts_with(
        "the answer to this call of `huge` would take 469762052 bytes, more than the "))
        << got;
  }
}

TEST(PageBytes, APartHoldsOfTheWholeAndNoMoreThanEither) {
  ByteBudget whole(100);
  ByteBudget bodies(40, &whole);
  auto read = whole.take(50);  // a file read: of the whole only
  ASSERT_TRUE(read);
  auto body = bodies.take(30);  // an unread body: of its part and of the whole
  ASSERT_TRUE(body);
  EXPECT_EQ(whole.held(), 80u);
  EXPECT_EQ(bodies.held(), 30u);
  // Past the part's own limit, and past what the whole has left: neither takes anything.
  auto over_part = bodies.take(11);
  ASSERT_FALSE(over_part);
  EXPECT_TRUE(over_part.error().starts_with("too much file and reply data")) << over_part.error();
  ASSERT_FALSE(body->resize(45));
  auto line = whole.take(21);  // a line reader's line: of the whole
  ASSERT_FALSE(line);
  EXPECT_EQ(whole.held(), 80u);
  EXPECT_EQ(bodies.held(), 30u);
  // A body given back makes room for lines and reads alike.
  *body = ByteBudget::Lease();
  EXPECT_EQ(whole.held(), 50u);
  EXPECT_EQ(bodies.held(), 0u);
  EXPECT_TRUE(whole.take(50));
  // What could never fit says so, rather than to try again.
  auto never = whole.take(101);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(),
            "this read would hold 101 bytes, more than the 100 bytes the page's "
            "reads may hold at once");
}

TEST(PageBytes, AnAnswersLeaseGoesOnlyWhenTheAnswerIsTaken) {
  ByteBudget budget(1000);
  struct Answer : webview::Reply {
    void resolve(nlohmann::json v) override { answers.push_back(std::move(v)); }
    void reject(nlohmann::json v) override { answers.push_back(std::move(v)); }
    void taken() { take_holds(); }
    std::vector<nlohmann::json> answers;
  };
  auto inner = std::make_shared<Answer>();
  // The command's reply checks the answer's size and hands the hold through to the web view's.
  auto reply = bounded_reply(inner, "read");
  hold_until_delivered(*reply, budget.take(600).value());
  std::string text = webview::begin_answer_text(5);
  text += R"("abc")";
  webview::end_answer_text(text);
  reply->resolve_answer_text(std::move(text));
  reply.reset();
  EXPECT_EQ(inner->answers, std::vector<nlohmann::json>{"abc"});
  EXPECT_EQ(budget.held(), 600u) << "answered, not yet taken: still counted";
  EXPECT_FALSE(budget.take(500));
  inner->taken();
  EXPECT_EQ(budget.held(), 0u);
}

// Whatever a command answers with, and however it answers, the answer counts against the page's
// budget until the web view has taken it; one that finds no room fails the call with the reason.
TEST(PageBytes, EveryCommandsAnswerCountsUntilTheWebViewTakesIt) {
  struct Answer : webview::Reply {
    void resolve(nlohmann::json v) override { answers.push_back({true, std::move(v)}); }
    void reject(nlohmann::json v) override { answers.push_back({false, std::move(v)}); }
    void taken() { take_holds(); }
    std::vector<std::pair<bool, nlohmann::json>> answers;
  };
  const std::string value(4u << 20, 'v');
  using Give = std::function<void(webview::Reply&)>;
  struct Case {
    const char* how;
    Give give;
  } cases[] = {
      {"value", [&](webview::Reply& r) { r.resolve(value); }},
      {"ordered value",
       [&](webview::Reply& r) { r.resolve_ordered(nlohmann::ordered_json(value)); }},
      {"error", [&](webview::Reply& r) { r.reject(value); }},
      {"answer text",
       [&](webview::Reply& r) {
         std::string text = webview::begin_answer_text(value.size() + 2);
         codec::append_json_string(text, value);
         webview::end_answer_text(text);
         r.resolve_answer_text(std::move(text));
       }},
  };
  const std::size_t before = page_bytes().held();
  for (const auto& c : cases) {
    auto inner = std::make_shared<Answer>();
    c.give(*bounded_reply(inner, "any"));
    ASSERT_EQ(inner->answers.size(), 1u) << c.how;
    EXPECT_EQ(inner->answers[0].second, value) << c.how;
    EXPECT_GE(page_bytes().held() - before, answer_hold_bytes(value.size())) << c.how;
    inner->taken();
    EXPECT_EQ(page_bytes().held(), before) << c.how;

    // With the budget all but full, the same answer fails the call and holds nothing.
    auto full = page_bytes().take(page_bytes().limit() - page_bytes().held() - (1u << 20));
    ASSERT_TRUE(full);
    auto refused = std::make_shared<Answer>();
    c.give(*bounded_reply(refused, "any"));
    ASSERT_EQ(refused->answers.size(), 1u) << c.how;
    EXPECT_FALSE(refused->answers[0].first) << c.how;
    EXPECT_TRUE(refused->answers[0].second.get_ref<const std::string&>().starts_with(
        "the answer to `any` does not fit in what the page's calls may hold at once: too much"))
        << refused->answers[0].second;
    *full = ByteBudget::Lease();
    refused->taken();
    EXPECT_EQ(page_bytes().held(), before) << c.how;
  }
  // A command that counted its answer itself is not counted twice.
  auto inner = std::make_shared<Answer>();
  auto reply = bounded_reply(inner, "read");
  hold_until_delivered(*reply, page_bytes().take(100).value());
  reply->resolve(value);
  EXPECT_EQ(page_bytes().held() - before, 100u);
  inner->taken();
}

TEST(PageBytes, AnswersAreWrittenInPlaceAsTheyTravel) {
  std::string out = "[";
  codec::append_base64(out, "any carnal pleas");
  codec::append_base64(out, "");
  EXPECT_EQ(out, "[YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(codec::base64_encode("ab"), "YWI=");
  std::string text;
  codec::append_json_string(text, std::string("a\"\n\x01\xff", 5));
  EXPECT_EQ(text, "\"a\\\"\\n\\u0001\xef\xbf\xbd\"");
  // The measure of an answer's way to the page is never below what the text takes.
  EXPECT_GE(text_answer_bytes(std::string("a\"\n\x01\xff", 5)) + 2, text.size());
}

TEST(PageBytes, TheLargestReadsAnswerTextFitsWithItsEnvelope) {
  // {"ok":true,"value":"<base64>"} as the bridge carries it: the envelope twice escaped.
  std::string envelope = webview::begin_answer_text(2);
  envelope += "\"\"";
  webview::end_answer_text(envelope);
  const std::size_t largest = base64_answer_bytes(MAX_READ_BYTES) + text_answer_bytes(envelope);
  EXPECT_TRUE(check_answer_text_size(largest, largest, "read"));
  EXPECT_TRUE(check_answer_size(base64_answer_bytes(MAX_READ_BYTES), "read"));
  auto over = check_answer_text_size(MAX_ANSWER_BYTES + 1, 5, "read");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("the answer to this read would take 5 bytes"))
      << over.error();
}

}  // namespace
}  // namespace veltrane::desktop
