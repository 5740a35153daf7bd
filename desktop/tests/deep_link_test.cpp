/*
 * Tests how links from the command line and from link events are sorted, shown in logs, and turned
 * into window operations or deliveries to the page. Event payloads are JSON text given to
 * handle_deep_link_event, with a Recorder standing in for the windows. Command lines go through
 * links_in and sort_link_args, whose results are compared as whole vectors, so order counts. The
 * last test takes one LinkInbox from start to a listening page, and its checks depend on that
 * order of calls.
 */
#include "deep_link.h"

#include <gtest/gtest.h>

#include "url/url.h"

namespace veltrane::desktop {
namespace {

struct Recorder : LinkWindows {
  bool main = true;
  std::string failing;  // the operation that fails
  std::vector<std::string> calls;
  // The name is recorded before the failure check, so a refused operation still shows in calls.
  // That is how the test below can see that a failing show does not stop focus and attention.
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
    // The second payload holds two links and must still give four calls: the operations run once
    // for an event, not once for each link.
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
  // One bad element spoils the whole payload: a good first link followed by an https link or a
  // null must cause no call. The control characters are written as JSON escapes, so they appear
  // only after parsing.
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
  EXPECT_EQ(url::loggable("veltrane://open/x?token=s3cret#frag"), "veltrane://open/x");
  EXPECT_EQ(links_for_log({"veltrane://a/b?c=d", "veltrane:plain"}),
            R"(["veltrane://a/b","veltrane:plain"])");
}

// Each argument meant as a link (our scheme, any letter case) that is not delivered is named by
// its place with the reason; the reason never quotes the link, which may carry a one-time code.
TEST(DeepLinks, RefusedLinksAreNamedWithTheirReason) {
  struct Case {
    std::string arg;
    std::string why;  // empty: delivered
  };
  for (const auto& c : std::vector<Case>{
           {"veltrane://open/x?code=1", ""},
           {"VELTRANE:plain", ""},
           {"veltrane://open/a%20b", ""},
           {"veltrane://open/" + std::string(9000 - 16, 'a'),
            "it is 9000 bytes long, more than the 8192 bytes a link may take"},
           {"veltrane://open/\xff-mangled", "it is not UTF-8 text"},
           {"veltrane://open/a\x07"
            "b",
            "it holds a control character (0x07) at byte 18"},
           {"veltrane://open/a b", "it holds a space (0x20) at byte 18"},
           {"veltrane://open/%zz?code=secret",
            "it holds a percent sign not followed by two hexadecimal digits at byte 17"},
           {"veltrane://open/%4",
            "it holds a percent sign not followed by two hexadecimal digits at byte 17"},
           {"veltrane://[bad/x", "it is not a well-formed URL"},
       }) {
    // The https argument must not be reported despite its broken %zz, since it is not meant as a
    // link. The tested argument follows --flag, hence argument 2.
    auto sorted = sort_link_args({"--flag", c.arg, "https://x.test/%zz"});
    if (c.why.empty()) {
      EXPECT_EQ(sorted.links, std::vector<std::string>{c.arg});
      EXPECT_TRUE(sorted.refused.empty()) << c.arg;
    } else {
      EXPECT_TRUE(sorted.links.empty()) << c.arg;
      EXPECT_EQ(sorted.refused, std::vector<std::string>{"the link in argument 2: " + c.why})
          << c.arg;
    }
  }
}

// Links that come while the page starts are kept for get_current and reach the page, in order,
// once it listens; later ones go at once.
TEST(DeepLinks, EarlyLinksWaitForThePageAndTheLatestAreCurrent) {
  LinkInbox inbox;
  std::vector<std::vector<std::string>> delivered;
  auto deliver = [&](const std::vector<std::string>& links) { delivered.push_back(links); };
  inbox.set_start_links({"veltrane://start"});
  // An empty arrival changes nothing: the start link stays current and no batch is held for it.
  inbox.arrive({}, deliver);
  EXPECT_EQ(inbox.current(), (std::vector<std::string>{"veltrane://start"}));
  inbox.arrive({"veltrane://a"}, deliver);
  inbox.arrive({"veltrane://b", "veltrane://c"}, deliver);
  EXPECT_TRUE(delivered.empty());
  // Batches are counted, not links: three links in two arrivals make 2.
  EXPECT_EQ(inbox.held(), 2u);
  EXPECT_EQ(inbox.current(), (std::vector<std::string>{"veltrane://b", "veltrane://c"}));
  inbox.page_ready(deliver);
  inbox.arrive({"veltrane://d"}, deliver);
  inbox.page_ready(deliver);  // a reloaded page: nothing is sent twice
  EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{
                           {"veltrane://a"}, {"veltrane://b", "veltrane://c"}, {"veltrane://d"}}));
  EXPECT_EQ(inbox.held(), 0u);
  EXPECT_EQ(inbox.current(), (std::vector<std::string>{"veltrane://d"}));
}

}  // namespace
}  // namespace veltrane::desktop
