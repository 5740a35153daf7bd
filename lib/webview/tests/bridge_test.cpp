#include <gtest/gtest.h>

#include "webview/webview.h"

namespace veltrane::webview {
namespace {

constexpr std::string_view NONCE = "4f2a9c";
constexpr std::string_view PAGE = "veltrane-app://localhost/index.html";

TEST(CheckCommandMessage, RefusesAnythingButTheTopFrameOfTheBuiltInOrigin) {
  struct Case {
    std::string_view uri;
    std::string_view message;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {PAGE, R"({"cmd":"frontend_ready","args":{},"nonce":"4f2a9c"})", ""},
      {PAGE, R"({"cmd":"frontend_ready","nonce":"4f2a9c"})", ""},
      {PAGE, R"({"cmd":"frontend_ready","args":{}})", "not sent by the application page"},
      {PAGE, R"({"cmd":"frontend_ready","args":{},"nonce":"4f2a9"})",
       "not sent by the application page"},
      {PAGE, R"({"cmd":"frontend_ready","args":{},"nonce":"4f2a9c0"})",
       "not sent by the application page"},
      {PAGE, R"({"cmd":"frontend_ready","args":{},"nonce":7})", "not sent by the application page"},
      {"https://evil.example/", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})",
       "not on the built-in origin"},
      {"veltrane-app://localhost.evil/x", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})",
       "not on the built-in origin"},
      {"", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})", "not on the built-in origin"},
      {PAGE, R"([1,2])", "malformed message"},
      {PAGE, R"({"nonce":"4f2a9c"})", "missing command name"},
      {PAGE, R"({"cmd":"x","args":[1],"nonce":"4f2a9c"})", "must be an object"},
      // The origin with an empty path (a page's own history entry may read so) is the origin.
      {"veltrane-app://localhost", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})", ""},
      {"veltrane-app://localhost#top", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})", ""},
      {"veltrane-app://localhostx/", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})",
       "not on the built-in origin"},
      {"veltrane-app://localhost:1/", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})",
       "not on the built-in origin"},
      {"veltrane-app://localhost@evil.example/", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})",
       "not on the built-in origin"},
  };
  for (const auto& c : cases) {
    auto result = check_command_message(c.uri, c.message, NONCE);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.message << ": " << result.error();
      EXPECT_EQ(result->command, "frontend_ready");
      EXPECT_TRUE(result->args.is_object());
    } else {
      ASSERT_FALSE(result) << c.uri << " " << c.message;
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

class KeptReply : public Reply {
 public:
  void resolve(nlohmann::json value) override { answers.push_back({{"ok", value}}); }
  void reject(nlohmann::json error) override { answers.push_back({{"error", error}}); }
  std::vector<nlohmann::json> answers;
};

TEST(RouteCommandMessage, ChecksTheSenderThenTheAccessListThenTheProgram) {
  std::vector<std::string> seen;
  AppOptions options;
  options.command_access = [&](const Invocation& inv) -> std::expected<void, std::string> {
    seen.push_back("access " + inv.command);
    if (inv.command == "locked") return std::unexpected(std::string("not allowed: locked"));
    return {};
  };
  options.on_command = [&](Invocation& inv) {
    seen.push_back("program " + inv.command);
    if (inv.command != "open") return false;
    inv.reply->resolve(inv.window_label);
    return true;
  };
  struct Case {
    std::string_view message;
    nlohmann::json answer;
    std::vector<std::string> seen;
  } cases[] = {
      {R"({"cmd":"open","nonce":"4f2a9c"})", {{"ok", "main"}}, {"access open", "program open"}},
      {R"({"cmd":"open","nonce":"bad"})",
       {{"error", "command refused: not sent by the application page"}},
       {}},
      {R"({"cmd":"locked","nonce":"4f2a9c"})",
       {{"error", "not allowed: locked"}},
       {"access locked"}},
      {R"({"cmd":"other","nonce":"4f2a9c"})",
       {{"error", "command other not found"}},
       {"access other", "program other"}},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto reply = std::make_shared<KeptReply>();
    route_command_message(options, "main", PAGE, c.message, NONCE, reply);
    ASSERT_EQ(reply->answers.size(), 1u) << c.message;
    EXPECT_EQ(reply->answers[0], c.answer) << c.message;
    EXPECT_EQ(seen, c.seen) << c.message;
  }
}

// What a page sends is bounded before it is parsed, and no refusal quotes more than an excerpt of
// it: a refusal that echoed a whole long name or path took seconds and its length in memory again.
TEST(RouteCommandMessage, LongMessagesAreRefusedUnreadAndRefusalsQuoteAnExcerpt) {
  AppOptions options;
  options.max_message_bytes = 4096;
  bool reached = false;
  options.on_command = [&](Invocation&) { return reached = true, false; };
  const std::string long_name(3000, 'n');
  struct Case {
    std::string message;
    std::string starts;
    bool reaches_program;
  } cases[] = {
      {R"({"cmd":")" + long_name + R"(","nonce":"4f2a9c"})",
       "command " + std::string(512, 'n') + "... not found", true},
      {R"({"cmd":"x","args":{"path":")" + std::string(5000, 'p') + R"("},"nonce":"4f2a9c"})",
       "command refused: the message takes 5047 bytes, more than the 4096 bytes", false},
      {R"({"cmd":")" + long_name + R"(","args":[1],"nonce":"4f2a9c"})",
       "invalid args for command " + std::string(512, 'n') + "...: the arguments must be", false},
  };
  for (const auto& c : cases) {
    reached = false;
    auto reply = std::make_shared<KeptReply>();
    route_command_message(options, "main", PAGE, c.message, NONCE, reply);
    ASSERT_EQ(reply->answers.size(), 1u);
    const std::string error = reply->answers[0].value("error", "");
    EXPECT_TRUE(error.starts_with(c.starts)) << error.substr(0, 200);
    EXPECT_LT(error.size(), 700u);
    EXPECT_EQ(reached, c.reaches_program);
  }
}

TEST(RouteCommandMessage, TheAccessListRefusesPluginCommandsBeforeTheProgramAndHandsTheScope) {
  AccessTables tables;
  AccessEntry entry;
  entry.windows.emplace_back("main");
  entry.scope_id = 1;
  tables.allowed["plugin:fs|read_file"].push_back(entry);
  tables.command_scopes[1] = Scope{{nlohmann::json{{"path", "/x"}}}, {}};
  AppOptions options;
  options.access = std::make_shared<AccessAuthority>(std::move(tables));
  std::vector<std::string> seen;
  options.on_command = [&](Invocation& inv) {
    seen.push_back(inv.command);
    inv.reply->resolve(inv.grant.command_scope ? inv.grant.command_scope->allow[0] : nullptr);
    return true;
  };
  struct Case {
    std::string_view window, message;
    nlohmann::json answer;
  } cases[] = {
      {"main", R"({"cmd":"plugin:fs|read_file","nonce":"4f2a9c"})", {{"ok", {{"path", "/x"}}}}},
      {"main", R"({"cmd":"frontend_ready","nonce":"4f2a9c"})", {{"ok", nullptr}}},
      {"main",
       R"({"cmd":"plugin:fs|write_file","nonce":"4f2a9c"})",
       {{"error", "Command plugin:fs|write_file not allowed by ACL"}}},
      {"other",
       R"({"cmd":"plugin:fs|read_file","nonce":"4f2a9c"})",
       {{"error", "Command plugin:fs|read_file not allowed by ACL"}}},
      // The sender check still comes first.
      {"main",
       R"({"cmd":"plugin:fs|write_file","nonce":"bad"})",
       {{"error", "command refused: not sent by the application page"}}},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto reply = std::make_shared<KeptReply>();
    route_command_message(options, c.window, PAGE, c.message, NONCE, reply);
    ASSERT_EQ(reply->answers.size(), 1u) << c.message;
    EXPECT_EQ(reply->answers[0], c.answer) << c.window << " " << c.message;
    EXPECT_EQ(seen.empty(), c.answer.contains("error")) << c.message;
  }
}

TEST(BridgeScripts, OnlyTheBridgesWorldHoldsTheNonceAndTheHandler) {
  std::string world = bridge_world_script("abc123");
  EXPECT_NE(world.find("const nonce = \"abc123\";"), std::string::npos);
  EXPECT_NE(world.find("messageHandlers"), std::string::npos);
  // The page's world gets neither: it reaches the bridge through text-only DOM events.
  std::string page = bridge_page_script();
  EXPECT_EQ(page.find("abc123"), std::string::npos);
  EXPECT_EQ(page.find("nonce"), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  for (const auto* script : {&world, &page}) EXPECT_EQ(script->find('@'), std::string::npos);
  EXPECT_EQ(event_script("server-ready", "null"),
            "typeof __VELTRANE_DELIVER__ === \"function\" && "
            "__VELTRANE_DELIVER__(\"server-ready\", null);");
}

TEST(TopFrameNavigation, StaysOnTheBuiltInOriginAndSendsWebLinksToTheBrowser) {
  using enum TopFrameNavigation;
  struct Case {
    std::string_view uri;
    TopFrameNavigation verdict;
  } cases[] = {
      {"veltrane-app://localhost/index.html", Allow},
      {"veltrane-app://localhost/", Allow},
      {"veltrane-app://localhost", Allow},
      {"veltrane-app://localhost?x=1", Allow},
      {"veltrane-app://localhost:8/index.html", Refuse},
      {"veltrane-app://localhost@evil.example/", Refuse},
      {"veltrane-app://localhost.evil/index.html", Refuse},
      {"veltrane-app://other/index.html", Refuse},
      {"https://docs.example/guide?x=1", OpenInBrowser},
      {"HTTP://127.0.0.1:9/", OpenInBrowser},
      {"http:relative", Refuse},
      {"about:blank", Refuse},
      {"data:text/html,<p>x</p>", Refuse},
      {"file:///etc/passwd", Refuse},
      {"javascript:alert(1)", Refuse},
      {"veltrane://auth/callback?code=1", Refuse},
      {"", Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_top_frame_navigation(c.uri), c.verdict) << c.uri;
}

TEST(NavigationAdmitted, OnlyTheBuiltInOriginTheFrameOriginsAndRequestlessDocuments) {
  const std::vector<std::string> frames = {"https://frames.example", "https://Hooks.Example:443"};
  struct Case {
    std::string_view uri;
    bool admitted;
  } cases[] = {
      // The built-in origin in every form the engine writes, and no look-alike.
      {"veltrane-app://localhost/index.html", true},
      {"veltrane-app://localhost", true},
      {"veltrane-app://localhost?from=page", true},
      {"veltrane-app://localhost#from-page", true},
      {"veltrane-app://localhost/no-such-page?q=1#f", true},
      {"veltrane-app://LOCALHOST/index.html", false},
      {"VELTRANE-APP://localhost/index.html", false},
      {"veltrane-app://localhost./index.html", false},
      {"veltrane-app://localhost:1/index.html", false},
      {"veltrane-app://user@localhost/index.html", false},
      {"veltrane-app://localhost.evil.example/", false},
      {"veltrane-app://localhost@evil.example/", false},
      // The frame origins: host case and a default port do not matter; anything else does.
      {"https://frames.example/v3/inner.html?key=1#x", true},
      {"https://frames.example", true},
      {"https://FRAMES.example/v3", true},
      {"HTTPS://frames.example:443/v3", true},
      {"https://hooks.example/3ds", true},
      {"https://frames.example./v3", false},
      {"https://frames.example:444/v3", false},
      {"https://frames.example:99999/v3", false},
      {"http://frames.example/v3", false},
      {"https://user@frames.example/v3", false},
      {"https://frames.example@evil.example/attach", false},
      {"https://frames.example\\@evil.example/attach", false},
      {"https://frames.example.evil.example/attach", false},
      {"https://evil.example/?next=https://frames.example/", false},
      {"https://evil.example/attach?q=page-secret-4711", false},
      {"http://127.0.0.1:8743/attach", false},
      {"http://localhost:9876/page", false},
      // Documents without a request.
      {"about:blank", true},
      {"about:srcdoc", true},
      {"ABOUT:BLANK#x", true},
      {"about:config", false},
      {"data:text/plain,notes", true},
      {"blob:veltrane-app://localhost/1b2c", true},
      {"blob:https://frames.example/1b2c", true},
      {"blob:https://evil.example/1b2c", false},
      {"blob:blob:veltrane-app://localhost/1b2c", false},
      // Everything else.
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"veltrane://auth/callback?code=1", false},
      {"ftp://frames.example/", false},
      {"https:frames.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_admitted(c.uri, frames), c.admitted) << c.uri;
  // With no frame origins only the built-in origin and requestless documents pass.
  EXPECT_FALSE(navigation_admitted("https://frames.example/v3", {}));
  EXPECT_TRUE(navigation_admitted("veltrane-app://localhost/index.html", {}));
}

TEST(NetworkHosts, TheNetworkSourcesOfThePolicyAndTheFrameOriginsOnlyEachWithItsPort) {
  std::string policy =
      "default-src 'self' veltrane-app://localhost; img-src 'self' data: blob:; "
      "connect-src 'self' http://127.0.0.1:8743 HTTP://LocalHost:8743 ws://127.0.0.1:8743 "
      "https://api.example/v1/ https://*.cdn.example ipc: http://ipc.localhost "
      "https://IPC.localhost:8443 ws://sub.ipc.localhost wss://ws.example http://plain.example;\n"
      "script-src https://user@elsewhere.example https://api.example";
  std::vector<std::string> frames = {"https://frames.example", "http://localhost:3000"};
  EXPECT_EQ(network_hosts(policy, frames),
            (std::vector<std::string>{"127.0.0.1:8743", "localhost:8743", "api.example:443",
                                      "*.cdn.example:443", "ws.example:443", "plain.example:80",
                                      "frames.example:443", "localhost:3000"}));
  EXPECT_TRUE(network_hosts("default-src 'self'; img-src data:", {}).empty());
}

TEST(NetworkHosts, TheIpcHostAndEveryNameBelowItAreNeverDirect) {
  struct Case {
    std::string_view host;
    bool under;
  } cases[] = {
      {"ipc.localhost", true},           {"IPC.LocalHost", true},     {"ipc.localhost.", true},
      {"data-4711.ipc.localhost", true}, {"a.b.ipc.localhost", true}, {"xipc.localhost", false},
      {"ipc.localhost.example", false},  {"localhost", false},        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(under_ipc_host(c.host), c.under) << c.host;
}

}  // namespace
}  // namespace veltrane::webview
