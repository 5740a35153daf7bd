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

TEST(BridgeScript, CarriesTheNonceOnlyInsideItsClosure) {
  std::string script = bridge_script("abc123");
  EXPECT_NE(script.find("const nonce = \"abc123\";"), std::string::npos);
  EXPECT_EQ(script.find("@NONCE@"), std::string::npos);
  EXPECT_NE(script.find("Object.freeze"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::webview
