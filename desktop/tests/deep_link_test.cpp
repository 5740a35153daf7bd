#include "deep_link.h"

#include <gtest/gtest.h>

namespace veltrane::desktop {
namespace {

struct Recorder : LinkWindows {
  bool main = true;
  std::string failing;  // the operation that fails
  std::vector<std::string> calls;
  std::expected<void, std::string> op(const char* name) {
    calls.push_back(name);
    if (failing == name) return std::unexpected(std::string("refused"));
    return {};
  }
  bool has_main() override { return main; }
  std::expected<void, std::string> unminimize() override { return op("unminimize"); }
  std::expected<void, std::string> show() override { return op("show"); }
  std::expected<void, std::string> focus() override { return op("focus"); }
  std::expected<void, std::string> request_attention() override { return op("attention"); }
};

const std::vector<std::string> ALL_OPS = {"unminimize", "show", "focus", "attention"};

TEST(DeepLinks, WellFormedPayloadsRunEveryWindowOperationOnce) {
  for (std::string payload :
       {R"(["veltrane://open/a"])", R"(["veltrane://open/a?code=1","VELTRANE://b/c#x"])"}) {
    Recorder r;
    handle_deep_link_event(r, payload);
    EXPECT_EQ(r.calls, ALL_OPS) << payload;
  }
  // A failing operation is logged and the rest are still tried.
  Recorder r;
  r.failing = "show";
  handle_deep_link_event(r, R"(["veltrane://x"])");
  EXPECT_EQ(r.calls, ALL_OPS);
  Recorder none;
  none.main = false;
  handle_deep_link_event(none, R"(["veltrane://x"])");
  EXPECT_TRUE(none.calls.empty());
}

TEST(DeepLinks, MalformedPayloadsAreIgnored) {
  for (std::string payload :
       {"", "garbage", "{}", "[1]", R"(["not a url"])", R"(["veltrane://ok","https://x.test/"])",
        "[\"veltrane://a\\u0007b\"]", "[\"veltrane://a\\nb\"]", "[\"veltrane://a b\"]",
        R"(["veltrane://ok", null])"}) {
    Recorder r;
    handle_deep_link_event(r, payload);
    EXPECT_TRUE(r.calls.empty()) << payload;
  }
}

TEST(DeepLinks, CommandLineLinksAndTheirLogForm) {
  EXPECT_EQ(links_in({"--flag", "veltrane://open/x?token=s3cret", "https://x.test/",
                      std::string("veltrane://a\x01", 13), "veltrane:plain"}),
            (std::vector<std::string>{"veltrane://open/x?token=s3cret", "veltrane:plain"}));
  EXPECT_EQ(loggable_link("veltrane://open/x?token=s3cret#frag"), "veltrane://open/x");
  EXPECT_EQ(loggable_links({"veltrane://a/b?c=d", "veltrane:plain"}),
            R"(["veltrane://a/b","veltrane:plain"])");
}

}  // namespace
}  // namespace veltrane::desktop
