// The command bridge with a real web view (run under xvfb-run; one application per process, so
// a program of its own): a script of the page that wraps the message handler before the first
// command sees nothing, and a frame of another origin holding what it could get reaches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "page_report.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

// The page's first script, at document start: it wraps whatever message handler it can reach,
// so it would see every message the bridge posts through it.
constexpr const char* WRAP_PROBE = R"JS(
window.__PROBE__ = { seen: [] };
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.veltrane;
  window.__PROBE__.reachable = !!handler;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = function (m) { window.__PROBE__.seen.push(JSON.parse(JSON.stringify(m))); return post(m); };
})();
// A call at document start, when the bridge's own world may not have started yet.
window.__EARLY__ = window.__VELTRANE_BRIDGE__.invoke("secret", {}).then((v) => ({ ok: v }), (e) => ({ error: e }));
)JS";

// A frame of another origin (data: documents have an opaque one) is handed every nonce the
// probe saw and tries the program's command with each.
constexpr const char* PROBE_PAGE = R"HTML(<!doctype html><html><body><script>
(async function () {
  const bridge = window.__VELTRANE_BRIDGE__;
  const secret = await bridge.invoke("secret", {}).then((v) => ({ ok: v }), (e) => ({ error: e }));
  const nonces = window.__PROBE__.seen.map((m) => m.nonce).filter((n) => typeof n === "string");
  const frameScript = "<script>window.addEventListener('message', async (e) => {" +
    "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrane;" +
    "const out = [];" +
    "for (const nonce of e.data) {" +
    "  if (!h) { out.push('no handler'); continue; }" +
    "  try { out.push(await h.postMessage({ cmd: 'secret', args: {}, nonce: nonce })); }" +
    "  catch (err) { out.push('failed: ' + err); } }" +
    "parent.postMessage(out, '*'); });<\/script>";
  const frame = document.createElement("iframe");
  frame.src = "data:text/html," + encodeURIComponent(frameScript);
  await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
  const tries = await new Promise((resolve) => {
    window.addEventListener("message", (e) => resolve(e.data));
    frame.contentWindow.postMessage(nonces.concat(["guess"]), "*");
  });
  await bridge.invoke("report", { secret: secret, early: await window.__EARLY__,
                                  reachable: window.__PROBE__.reachable,
                                  nonces: nonces.length, tries: tries });
})();
</script></body></html>)HTML";

TEST(CommandBridge, NoPageScriptSeesTheNonceAndNoOtherFrameReachesTheProgram) {
  PageReport page;
  const nlohmann::json& report = page.data;
  int secrets_asked = 0;
  AppOptions options;
  options.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    return Asset{"text/html", PROBE_PAGE};
  };
  std::shared_ptr<Application> app;
  options.on_command = [&](Invocation& inv) {
    if (inv.command != "secret") return page.take(inv, *app);
    ++secrets_asked;
    inv.reply->resolve("s3cret");
    return true;
  };
  auto created = create_test_application(std::move(options));
  if (!created && created.error() == "cannot open display") GTEST_SKIP() << "no display";
  ASSERT_TRUE(created) << created.error();
  app = *created;
  WindowOptions window;
  window.url = asset_origin() + "/index.html";
  window.init_scripts = {WRAP_PROBE};
  int code = page.run(*app, window);
  ASSERT_EQ(code, 0) << "the page never reported";
  // The page's own bridge works, also for a call made before the bridge's world started.
  EXPECT_EQ(report["secret"], nlohmann::json({{"ok", "s3cret"}}));
  EXPECT_EQ(report["early"], nlohmann::json({{"ok", "s3cret"}}));
  EXPECT_EQ(report["reachable"], false);
  EXPECT_EQ(report["nonces"], 0);
  ASSERT_EQ(report["tries"].size(), 1u) << report;
  EXPECT_EQ(report["tries"][0], "no handler") << report;
  EXPECT_EQ(secrets_asked, 2);
}

}  // namespace
}  // namespace veltrane::webview
