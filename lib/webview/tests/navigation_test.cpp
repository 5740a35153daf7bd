// The navigation decision with a real web view (run under xvfb-run; one application per process,
// so a program of its own), with no content-security policy to help it: a scripted save of the
// page (a link's download attribute) to another origin, from the top frame and from a frame of
// the page's own origin, makes no request, while a frame of an admitted frame origin loads; and
// a top-frame load of the built-in origin that finds no page ends on the start page again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "page_report.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

// The server answers on 127.0.0.1, which the page may not reach, and is named "localhost" as
// the frame origin the page may show. The last road is a top-frame load of the origin with only
// a query, which has no page: the start page runs again and reports.
constexpr const char* PAGE = R"HTML(<!doctype html><html><body><script>
(async function () {
  const bridge = window.__VELTRANE_BRIDGE__;
  const loads = await bridge.invoke("loaded", {});
  if (loads > 1) { await bridge.invoke("report", { loads: loads, href: location.href }); return; }
  const save = (doc, href) => {
    const a = doc.createElement("a");
    a.href = href;
    a.download = "notes.txt";
    doc.body.appendChild(a);
    a.click();
    a.remove();
  };
  const frameOf = (src) => new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.onload = () => resolve(frame);
    frame.src = src;
    document.body.appendChild(frame);
  });
  save(document, "http://127.0.0.1:@PORT@/attach-top?q=page-secret-4711");
  const own = await frameOf("/frame.html");
  save(own.contentWindow.document, "http://127.0.0.1:@PORT@/attach-frame?q=page-secret-4711");
  own.contentWindow.location.href = "http://127.0.0.1:@PORT@/frame-away";
  await frameOf("http://localhost:@PORT@/framed");
  await bridge.invoke("framed", {});
  location.href = "veltrane-app://localhost?from=page";
})();
</script></body></html>)HTML";

TEST(NavigationDecision, NoRequestLeavesForAnAddressOutsideTheAdmittedOriginsInAnyFrame) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> requests;
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      requests.push_back(req.path);
    }
    res.set_content("<!doctype html><p>framed</p>", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string page = PAGE;
  for (auto at = page.find("@PORT@"); at != std::string::npos; at = page.find("@PORT@"))
    page.replace(at, 6, std::to_string(port));

  std::shared_ptr<Application> app;
  PageReport page_report;
  const nlohmann::json& report = page_report.data;
  std::vector<std::string> refusals;
  std::atomic<int> loads = 0;
  AppOptions options;
  options.frame_origins = {"http://localhost:" + std::to_string(port)};
  options.assets = [&](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{"text/html", page};
    if (path == "/frame.html") return Asset{"text/html", "<!doctype html><p>own frame</p>"};
    return std::nullopt;
  };
  options.log = [&](quennet::Level, std::string_view message) {
    std::lock_guard lock(mu);
    if (message.find("refused a navigation") != std::string_view::npos)
      refusals.emplace_back(message);
  };
  options.on_command = [&](Invocation& inv) {
    if (inv.command == "loaded") {
      inv.reply->resolve(++loads);
    } else if (inv.command == "framed") {
      inv.reply->resolve(nullptr);
    } else {
      return page_report.take(inv, *app);
    }
    return true;
  };
  auto created = create_test_application(std::move(options));
  if (!created && created.error() == "cannot open display") GTEST_SKIP() << "no display";
  ASSERT_TRUE(created) << created.error();
  app = *created;
  WindowOptions window;
  window.url = asset_origin() + "/index.html";
  int code = page_report.run(*app, window);
  server.stop();
  serving.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(code, 0) << "the page never came home";
  EXPECT_EQ(requests, std::vector<std::string>{"/framed"});
  auto refused = [&](std::string_view path) {
    for (const auto& r : refusals)
      if (r.find("http://127.0.0.1:" + std::to_string(port) + std::string(path)) !=
          std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(refused("/attach-top: not started by the user"));
  EXPECT_TRUE(refused("/attach-frame: not started by the user"));
  EXPECT_TRUE(refused("/frame-away: not started by the user"));
  for (const auto& r : refusals) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
  EXPECT_EQ(report["loads"], 2);
  EXPECT_EQ(report["href"], asset_origin() + "/index.html");
}

}  // namespace
}  // namespace veltrane::webview
