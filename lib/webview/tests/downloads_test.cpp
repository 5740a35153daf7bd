// The web engine's own downloads with a real web view (run under xvfb-run; one application per
// process, so a program of its own): an attachment a frame's server answers and a scripted save
// of the page are refused when they start, with a warning naming the address and the name, and
// nothing reaches the user's folders. The frame loads from its server, as child frames do: only
// the top frame is held to the built-in origin, frames to it and the frame origins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "procenv/procenv.h"
#include "webview/webview.h"

namespace veltrane::webview {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// Whether a process other than this one was started with `entry` in its environment.
bool started_with(const std::string& entry) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(::getpid()))
      continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);  // fails for another user's
    for (std::string var; std::getline(in, var, '\0');)
      if (var == entry) return true;
  }
  return false;
}

// The engine's processes outlive the test and may write their storage after it has removed the
// tree. A watcher removes it again once this process has ended (its pipe closes) and no process
// started with `entry` (the engine's, which inherit the test's environment) is left.
void remove_when_the_engine_is_gone(const fs::path& root, const std::string& entry) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[1]);
    // Keep no descriptor of the test's output, so that nothing waits for the watcher.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::setsid();
    char byte;
    while (::read(pipe_fds[0], &byte, 1) != 0 && errno == EINTR) {
    }
    // A bound only: the engine's processes end once the program that started them has.
    for (int i = 0; i < 600 && started_with(entry); ++i) ::usleep(100000);
    std::error_code ec;
    fs::remove_all(root, ec);
    ::_exit(0);
  }
  ::close(pipe_fds[0]);  // the write end stays open until this process ends
}

TEST(Downloads, TheEngineSavesNothingForThePage) {
  // A home of its own with the user's folder settings, set before GTK reads them.
  // The engine's own state goes beside the home, which holds only what the user put there.
  fs::path root = fs::temp_directory_path() / ("webview-downloads-" + std::to_string(::getpid()));
  fs::path home = root / "home";
  fs::remove_all(root);
  remove_when_the_engine_is_gone(root, "XDG_DATA_HOME=" + (root / "data").string());
  fs::create_directories(home / "Downloads");
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  std::ofstream(home / "Downloads" / "report.csv") << "the user's own\n";
  procenv::set("HOME", home.string());
  procenv::set("XDG_CONFIG_HOME", (root / "config").string());
  procenv::set("XDG_CACHE_HOME", (root / "cache").string());
  procenv::set("XDG_DATA_HOME", (root / "data").string());
  auto before = files_under(home);

  httplib::Server server;
  std::atomic<int> attachments = 0;
  server.Get("/export/report.csv", [&](const httplib::Request&, httplib::Response& res) {
    ++attachments;
    res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
    res.set_content(std::string(1 << 20, 'x'), "text/csv");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  // The frame's server answers an attachment; the page saves a blob of its own.
  std::string page = R"HTML(<!doctype html><html><body><script>
const a = document.createElement("a");
a.href = URL.createObjectURL(new Blob(["the page's text"]));
a.download = "notes.txt";
document.body.appendChild(a);
a.click();
const frame = document.createElement("iframe");
frame.src = "http://127.0.0.1:@PORT@/export/report.csv?token=secret";
document.body.appendChild(frame);
</script></body></html>)HTML";
  page.replace(page.find("@PORT@"), 6, std::to_string(port));

  std::mutex mu;
  std::vector<std::string> warnings;
  AppOptions options;
  // The frame's server is an origin the page may show in a frame.
  options.frame_origins = {"http://127.0.0.1:" + std::to_string(port)};
  options.assets = [&](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    return Asset{"text/html", page};
  };
  options.log = [&](quennet::Level level, std::string_view message) {
    std::lock_guard lock(mu);
    if (level == quennet::Level::Warn) warnings.emplace_back(message);
  };
  std::vector<char*> no_args = {nullptr};
  auto created = Application::create(std::move(options), 0, no_args.data());
  if (!created && created.error() == "cannot open display") GTEST_SKIP() << "no display";
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<Application> app = *created;
  WindowOptions window;
  window.url = asset_origin() + "/index.html";
  ASSERT_TRUE(app->create_window(window));
  // A bound only: the loop ends a second after both refusals (a write that would still follow).
  std::thread watch([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (warnings.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    app->exit(0);
  });
  app->run();
  watch.join();
  server.stop();
  serving.join();

  EXPECT_GE(attachments.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 2u);
  auto has = [&](std::string_view text) {
    for (const auto& w : warnings)
      if (w.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("refused a download of http://127.0.0.1:" + std::to_string(port) +
                  "/export/report.csv as \"report.csv\""));
  EXPECT_TRUE(has("refused a download of blob:veltrane-app://localhost/"));
  EXPECT_TRUE(has("as \"notes.txt\""));
  EXPECT_FALSE(has("secret"));
  EXPECT_EQ(files_under(home), before);
  std::ifstream mine(home / "Downloads" / "report.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "the user's own\n");
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrane::webview
