#include <gtest/gtest.h>

#include <future>

#include "app_state.h"
#include "plugins/plugins.h"

namespace veltrane::desktop {
namespace {

TEST(PageHttpHeaders, FetchForbiddenNamesAreRefusedWhateverTheirCase) {
  struct Case {
    std::string_view name, value;
    bool forbidden;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Host", "evil.test", true},
           {"host", "x", true},
           {"CONTENT-LENGTH", "0", true},
           {"Transfer-Encoding", "chunked", true},
           {"Connection", "close", true},
           {"Keep-Alive", "x", true},
           {"Upgrade", "h2c", true},
           {"TE", "trailers", true},
           {"Trailer", "x", true},
           {"Expect", "100-continue", true},
           {"Accept-Charset", "x", true},
           {"Accept-Encoding", "gzip", true},
           {"Access-Control-Request-Headers", "x", true},
           {"Access-Control-Request-Method", "x", true},
           {"Cookie", "a=b", true},
           {"Cookie2", "x", true},
           {"Date", "x", true},
           {"DNT", "1", true},
           {"Origin", "x", true},
           {"Referer", "x", true},
           {"Set-Cookie", "x", true},
           {"Via", "x", true},
           {"Proxy-Authorization", "x", true},
           {"proxy-anything", "x", true},
           {"Sec-Fetch-Site", "x", true},
           {"sec-", "x", true},
           {"X-HTTP-Method-Override", "TRACE", true},
           {"x-http-method", " get ,\tconnect", true},
           {"X-Method-Override", "track", true},
           {"X-HTTP-Method-Override", "PATCH", false},
           {"X-Method-Override", "TRACED", false},
           {"Authorization", "Bearer x", false},
           {"Content-Type", "application/json", false},
           {"Accept", "*/*", false},
           {"Hosts", "x", false},
           {"X-Host", "x", false},
           {"Proxy", "x", false},  // no prefix without its dash
           {"Secret", "x", false},
       })
    EXPECT_EQ(forbidden_request_header(c.name, c.value), c.forbidden) << c.name << ": " << c.value;
}

TEST(PageHttpHeaders, NamesAreTokens) {
  for (std::string_view good : {"x-test", "X_Y", "a!#$%&'*+-.^_`|~9"})
    EXPECT_TRUE(is_header_name(good)) << good;
  for (std::string_view bad : {"", "Bad Name", " Host", "Host:", "a\tb", "na\xc3\xafve", "x\r\n"})
    EXPECT_FALSE(is_header_name(bad)) << bad;
}

// The first answer of a command.
struct OneAnswer : webview::Reply {
  std::promise<std::pair<bool, nlohmann::json>> answer;
  std::atomic<bool> settled{false};
  void resolve(nlohmann::json v) override { settle(true, std::move(v)); }
  void reject(nlohmann::json v) override { settle(false, std::move(v)); }
  void settle(bool ok, nlohmann::json v) {
    if (!settled.exchange(true)) answer.set_value({ok, std::move(v)});
  }
};

// A forbidden method is refused as the method itself, not only inside an override header, and
// before any scope is looked at, so no spelling of it reaches the network.
TEST(PageHttpHeaders, ForbiddenMethodsAreRefusedWhateverTheirCase) {
  AppState state;
  register_http_commands(state.commands);
  struct Case {
    std::string_view method;
    bool forbidden;
  };
  for (const auto& c : std::initializer_list<Case>{{"TRACE", true},
                                                   {"trace", true},
                                                   {"TrAcE", true},
                                                   {"CONNECT", true},
                                                   {"connect", true},
                                                   {"cOnNeCt", true},
                                                   {"TRACK", true},
                                                   {"track", true},
                                                   {"Track", true},
                                                   {"GET", false},
                                                   {"PATCH", false},
                                                   {"TRACES", false},
                                                   {"CONNECTS", false},
                                                   {"TRAC", false}}) {
    EXPECT_EQ(forbidden_method(c.method), c.forbidden) << c.method;
    auto reply = std::make_shared<OneAnswer>();
    auto answer = reply->answer.get_future();
    webview::Invocation inv{"main",
                            "plugin:http|fetch",
                            {{"url", "http://127.0.0.1:9/x"}, {"method", c.method}},
                            reply};
    ASSERT_TRUE(state.commands.dispatch(state, inv));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, value] = answer.get();
    EXPECT_FALSE(ok);  // the test's call carries no scope: every request is refused
    const std::string refusal = "invalid args `method` for command `plugin:http|fetch`: `" +
                                std::string(c.method) + "` is a forbidden request method";
    if (c.forbidden)
      EXPECT_EQ(value, refusal);
    else
      EXPECT_EQ(value, "url not allowed on the configured scope: http://127.0.0.1:9/x");
  }
}

}  // namespace
}  // namespace veltrane::desktop
