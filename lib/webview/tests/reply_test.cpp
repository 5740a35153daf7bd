// The answer channel's shared parts: an answer made as its own text, and holds that stay until
// the answer is taken.
#include <gtest/gtest.h>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

// Lets go of its holds when told the answer was taken, as the web view's reply does.
class TakingReply : public Reply {
 public:
  void resolve(nlohmann::json value) override { answers.push_back(std::move(value)); }
  void reject(nlohmann::json error) override { errors.push_back(std::move(error)); }
  void taken() { take_holds(); }
  std::vector<nlohmann::json> answers, errors;
};

TEST(AnswerText, IsTheBridgesResolvedAnswerAroundTheValue) {
  for (const std::string value : {R"("text")", "[1,2]", R"({"line":"a\nb"})", "null"}) {
    std::string text = begin_answer_text(value.size());
    const auto* reserved = text.data();
    text += value;
    end_answer_text(text);
    EXPECT_EQ(text.data(), reserved) << "the room was reserved at once";
    EXPECT_EQ(text.size(), answer_text_bytes(value.size()));
    EXPECT_EQ(nlohmann::json::parse(text),
              (nlohmann::json{{"ok", true}, {"value", nlohmann::json::parse(value)}}));
    // What the web view's reply would have written for the same value.
    EXPECT_EQ(text, (nlohmann::json{{"ok", true}, {"value", nlohmann::json::parse(value)}}).dump());
  }
}

TEST(AnswerText, AnyOtherReplyResolvesWithTheParsedValue) {
  TakingReply reply;
  std::string text = begin_answer_text(9);
  text += R"({"n":[1]})";
  end_answer_text(text);
  reply.resolve_answer_text(std::move(text));
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(reply.answers[0], (nlohmann::json{{"n", {1}}}));
  reply.resolve_answer_text("not json");
  EXPECT_EQ(reply.errors, std::vector<nlohmann::json>{"the answer could not be made"});
}

TEST(ReplyHolds, StayUntilTheAnswerIsTakenOrTheReplyEnds) {
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  std::weak_ptr<int> first_seen = first, second_seen = second;
  {
    TakingReply reply;
    reply.hold_until_delivered(std::move(first));
    reply.hold_until_delivered(std::move(second));
    reply.resolve("answered");
    EXPECT_FALSE(first_seen.expired()) << "an answer given is not yet an answer taken";
    reply.taken();
    EXPECT_TRUE(first_seen.expired());
    EXPECT_TRUE(second_seen.expired());
    auto third = std::make_shared<int>(3);
    first_seen = third;
    reply.hold_until_delivered(std::move(third));
  }
  EXPECT_TRUE(first_seen.expired()) << "a reply that ends lets go of what it held";
}

}  // namespace
}  // namespace veltrane::webview
