/*
 * Tests the checks on headers and methods of the page's HTTP requests, and the budget shared by
 * reply bodies the page has not read. The header rules are called directly, while methods and
 * bodies go through the command table of an AppState, where call turns the asynchronous reply into
 * a success flag and a JSON value. The body test runs a local server and takes each request
 * through fetch and fetch_send, then reads, cancels or leaves its body, using the id that fetch
 * returned.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "app_state.h"
#include "plugins/plugins.h"

namespace veltrane::desktop {
namespace {

TEST(PageHttpHeaders, FetchForbiddenNamesAreRefusedWhateverTheirCase) {
  struct Case {
    std::string_view name, value;
    bool forbidden;
  };
  // The override headers are judged by their value, taken as a comma-separated list in any letter
  // case with blanks around entries ignored. So " get ,\tconnect" is refused for its second entry,
  // while PATCH passes and TRACED does not count as TRACE. The bare name sec- shows that the
  // prefix alone is enough.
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
  // The last name holds every punctuation mark that an HTTP token may contain.
  for (std::string_view good : {"x-test", "X_Y", "a!#$%&'*+-.^_`|~9"})
    EXPECT_TRUE(is_header_name(good)) << good;
  // The line break matters most here: in a header name it could end the line and begin another
  // header.
  for (std::string_view bad : {"", "Bad Name", " Host", "Host:", "a\tb", "na\xc3\xafve", "x\r\n"})
    EXPECT_FALSE(is_header_name(bad)) << bad;
}

// The first answer of a command.
struct OneAnswer : webview::Reply {
  std::promise<std::pair<bool, nlohmann::json>> answer;
  std::atomic<bool> settled{false};
  void resolve(nlohmann::json v) override { settle(true, std::move(v)); }
  void reject(nlohmann::json v) override { settle(false, std::move(v)); }
  // Setting a promise twice throws, so the exchange lets only the first resolve or reject through,
  // even if two threads answer at once.
  void settle(bool ok, nlohmann::json v) {
    if (!settled.exchange(true)) answer.set_value({ok, std::move(v)});
  }
};

// A command that is not in the table, a reject and a wait of 60 seconds without an answer all come
// back with a false flag; only the value tells them apart. The scope is passed on as a bare
// pointer, so the caller keeps it alive during the command.
std::pair<bool, nlohmann::json> call(AppState& state, std::string command, nlohmann::json args,
                                     const webview::Scope* scope = nullptr) {
  auto reply = std::make_shared<OneAnswer>();
  auto answer = reply->answer.get_future();
  webview::Invocation inv{"main", std::move(command), std::move(args), reply};
  inv.grant.command_scope = scope;
  if (!state.commands.dispatch(state, inv)) return {false, "not in the table"};
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return {false, "no answer"};
  return answer.get();
}

// A forbidden method is refused as the method itself, not only inside an override header, and
// before any scope is looked at, so no spelling of it reaches the network.
TEST(PageHttpHeaders, ForbiddenMethodsAreRefusedWhateverTheirCase) {
  AppState state;
  register_http_commands(state.commands);
  struct Case {
    std::string_view method;
    bool forbidden;
  };
  // TRACES, CONNECTS and TRAC show that the whole method is compared, not a prefix.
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
    auto [ok, value] =
        call(state, "plugin:http|fetch", {{"url", "http://127.0.0.1:9/x"}, {"method", c.method}});
    EXPECT_FALSE(ok);  // the test's call carries no scope: every request is refused
    const std::string refusal = "invalid args `method` for command `plugin:http|fetch`: `" +
                                std::string(c.method) + "` is a forbidden request method";
    // Both groups fail, so the text shows which check answered. A forbidden method is named as it
    // was spelled, while an allowed one gets as far as the scope refusal.
    if (c.forbidden)
      EXPECT_EQ(value, refusal);
    else
      EXPECT_EQ(value, "url not allowed on the configured scope: http://127.0.0.1:9/x");
  }
}

// Reply bodies the page has not read share one budget: a page that sends and never reads cannot
// make the program hold a body per open request (256 of the largest once), and reading a body
// gives its room back.
TEST(PageHttpBodies, UnreadBodiesTogetherStayWithinTheirBudget) {
  // Two unread bodies take 400 MiB of the 512 MiB named in the refusal below; a third would bring
  // them to 600 MiB.
  constexpr std::size_t BODY = 200u << 20;  // two fit in the budget, a third does not
  const std::string chunk(1u << 20, 'b');
  httplib::Server server;
  server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    // The provider is called again with a growing offset until BODY bytes are out. Each call
    // writes at most the 1 MiB chunk, and BODY - offset bounds the last write, so the server needs
    // no 200 MiB buffer. The chunk is captured by reference and is declared before the server, so
    // it outlives it.
    res.set_content_provider(BODY, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(chunk.data(),
                                          std::min({length, chunk.size(), BODY - offset}));
                               return true;
                             });
  });
  server.set_keep_alive_timeout(0);  // the program keeps its connections; the stop need not wait
  // Binding before the thread starts makes the port known here, for the scope and the URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  webview::Scope scope{{{{"url", "http://127.0.0.1:" + std::to_string(port) + "/*"}}}, {}};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";

  AppState state;
  register_http_commands(state.commands);
  // Leaves the body unread, so that its bytes stay counted. The result of fetch_send is returned
  // unchecked because the third request is expected to fail at that step, after its fetch has
  // succeeded.
  auto send = [&] {
    auto rid = call(state, "plugin:http|fetch", {{"url", url}}, &scope);
    EXPECT_TRUE(rid.first) << rid.second;
    auto sent = call(state, "plugin:http|fetch_send", {{"rid", rid.second}}, &scope);
    return std::pair{rid.second, sent};
  };
  auto [first, first_sent] = send();
  auto [second, second_sent] = send();
  EXPECT_TRUE(first_sent.first) << first_sent.second;
  EXPECT_TRUE(second_sent.first) << second_sent.second;
  auto [third, third_sent] = send();
  EXPECT_EQ(third_sent,
            std::pair(false, nlohmann::json("the reply body of " + url +
                                            " does not fit beside the bodies the page has not "
                                            "read (512 MiB in all); read or cancel earlier "
                                            "requests first")));
  // Read, the first body gives its room to the next; cancelled, the second does too.
  auto body = call(state, "plugin:http|fetch_read_body", {{"rid", first}}, &scope);
  ASSERT_TRUE(body.first);
  // The body arrives as base64 text, 4 characters for each group of 3 bytes begun: 209715200 bytes
  // make 69905067 groups, so 279620268 characters. Taking a reference avoids copying a string of
  // that size.
  EXPECT_EQ(body.second.get_ref<const std::string&>().size(), (BODY + 2) / 3 * 4);
  // One body is still unread at this point, so this request brings the total back to 400 MiB. It
  // can succeed only if the read above gave its 200 MiB back; the send after the cancel tests the
  // same for that path.
  EXPECT_TRUE(send().second.first);
  EXPECT_TRUE(call(state, "plugin:http|fetch_cancel", {{"rid", second}}, &scope).first);
  EXPECT_TRUE(send().second.first);
  // listen_after_bind returns only once the server is stopped, so a join placed first would wait
  // for ever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace veltrane::desktop
