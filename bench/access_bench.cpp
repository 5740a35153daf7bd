// The access check of one page command against the main window's access list, run by hand:
//
//   build/bench/access_bench
//
// Target: under 1 us per check. Measured for an allowed command with a command scope, an allowed
// command with the file-system global scope, a refused plug-in command, a command of another
// window and one of the program's own commands (which passes without a lookup). Beside it, the
// HTTP plug-in's scope check of one request URL against the scope the authority holds (its URL
// patterns parsed once with the tables) and against the same scope unparsed, which is what every
// request paid when the patterns were parsed per request.
//
// And the whole bridge path of one command as the message handler runs it: the message parsed,
// the origin and the nonce checked, the access check, the program's handler reached (one that
// answers at once, so what is measured is the path and not a command's work).
//
// And the opening of a multiply-linked Downloads file as the page's file commands do it: opened
// without following links, its status read, and the hard-link check of the denied folders, with
// 1,000, 30,000 and 100,000 files in the data folder (in 100 folders). Target: the time does not
// grow with the number of files, the first check after start included. The scope starts the walk
// of the data folder as the program does at start; reported apart: the first check made at once
// ("first_check_us"; "first_refused" is 1 when it found the index still being walked and was
// refused without waiting), the walk on its own thread ("walk_ms"), and the first check once the
// index is in place ("first_settled_check_us"); the iterations are the later checks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "desktop/config.h"
#include "webview/webview.h"

namespace {

using veltrane::webview::CallerContext;

const std::shared_ptr<const veltrane::webview::AccessAuthority>& shared_authority() {
  static const auto a = std::make_shared<const veltrane::webview::AccessAuthority>(
      veltrane::desktop::main_window_access_tables(
          {"https://api.example.test", "docs.example.test", "app.example.test", "example.test"}));
  return a;
}

const veltrane::webview::AccessAuthority& authority() { return *shared_authority(); }

void check(benchmark::State& state, std::string_view command, std::string_view window) {
  const auto& a = authority();
  CallerContext caller{window, {}, true, {}};
  for (auto _ : state) {
    auto grant = a.check(command, caller);
    benchmark::DoNotOptimize(grant);
  }
}

BENCHMARK_CAPTURE(check, allowed_scoped, "plugin:http|fetch", "main");
BENCHMARK_CAPTURE(check, allowed_fs, "plugin:fs|read_text_file_lines_next", "main");
BENCHMARK_CAPTURE(check, refused_unknown, "plugin:fs|write_file", "main");
BENCHMARK_CAPTURE(check, refused_window, "plugin:window|title", "splash");
BENCHMARK_CAPTURE(check, own_command, "check_python_setup", "main");

// The product API entry is the last of the fetch scope's nine, so a request to it is compared
// with every pattern.
constexpr std::string_view API_URL = "https://api.example.test/v1/models?x=1";

void fetch_scope_parsed(benchmark::State& state) {
  auto grant = authority().check("plugin:http|fetch", CallerContext{"main", {}, true, {}});
  const auto& scope = *grant->command_scope;
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::webview::url_in_scope(scope, API_URL));
}

void fetch_scope_unparsed(benchmark::State& state) {
  auto grant = authority().check("plugin:http|fetch", CallerContext{"main", {}, true, {}});
  veltrane::webview::Scope scope{grant->command_scope->allow, grant->command_scope->deny};
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::webview::url_in_scope(scope, API_URL));
}

BENCHMARK(fetch_scope_parsed);
BENCHMARK(fetch_scope_unparsed);

// An answer that is dropped: the bench keeps only that one came.
class CountingReply : public veltrane::webview::Reply {
 public:
  void resolve(nlohmann::json) override { ++answers; }
  void reject(nlohmann::json) override { ++answers; }
  long answers = 0;
};

constexpr std::string_view NONCE = "5c1f0e9a7b3d42c8a6e1f09b7d3c5a2e8f4b6d1c0a9e7f35";
constexpr std::string_view PAGE = "veltrane-app://localhost/index.html";

void bridge_path(benchmark::State& state, std::string_view message) {
  veltrane::webview::AppOptions options;
  options.access = shared_authority();
  options.on_command = [](veltrane::webview::Invocation& inv) {
    inv.reply->resolve(nullptr);
    return true;
  };
  auto reply = std::make_shared<CountingReply>();
  for (auto _ : state)
    veltrane::webview::route_command_message(options, "main", PAGE, message, NONCE, reply);
  if (reply->answers != static_cast<long>(state.iterations())) state.SkipWithError("no answer");
}

BENCHMARK_CAPTURE(bridge_path, plugin_fetch,
                  R"({"cmd":"plugin:http|fetch","args":{"clientConfig":{"method":"GET",)"
                  R"("url":"http://localhost:8742/api/datasets","headers":[]}},)"
                  R"("nonce":"5c1f0e9a7b3d42c8a6e1f09b7d3c5a2e8f4b6d1c0a9e7f35"})");
BENCHMARK_CAPTURE(bridge_path, own_command,
                  R"({"cmd":"get_machine_id","args":{},)"
                  R"("nonce":"5c1f0e9a7b3d42c8a6e1f09b7d3c5a2e8f4b6d1c0a9e7f35"})");
BENCHMARK_CAPTURE(bridge_path, refused_nonce,
                  R"({"cmd":"get_machine_id","args":{},)"
                  R"("nonce":"5c1f0e9a7b3d42c8a6e1f09b7d3c5a2e8f4b6d1c0a9e7f00"})");

namespace fs = std::filesystem;

// A data folder of `files` files in 100 folders, and a Downloads file with a second link
// elsewhere; made once for each size and removed when the benchmark ends.
struct Trees {
  fs::path root;
  explicit Trees(int files)
      : root(fs::temp_directory_path() /
             ("access-bench-" + std::to_string(::getpid()) + "-" + std::to_string(files))) {
    fs::remove_all(root);
    fs::create_directories(root / "Downloads");
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = root / "data/lib" / std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < files / 100; ++f)
        ::close(::open((dir / (std::to_string(f) + ".py")).c_str(), O_CREAT | O_WRONLY, 0600));
    }
    std::ofstream(root / "mine.txt") << "the user's own";
    fs::create_hard_link(root / "mine.txt", root / "Downloads/mine.txt");
  }
  ~Trees() { fs::remove_all(root); }
};

const Trees& trees(int files) {
  static std::map<int, std::unique_ptr<Trees>> made;
  auto& t = made[files];
  if (!t) t = std::make_unique<Trees>(files);
  return *t;
}

void open_linked_download(benchmark::State& state) {
  const fs::path& root = trees(static_cast<int>(state.range(0))).root;
  const fs::path data = root / "data", downloads = root / "Downloads";
  veltrane::webview::PathScope scope;
  scope.allow_tree(downloads);
  scope.deny_tree(data);
  const std::string path = (downloads / "mine.txt").string();
  auto open_and_check = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    bool denied = fd < 0 || ::fstat(fd, &st) != 0 || scope.denies_opened(st);
    if (fd >= 0) ::close(fd);
    return denied;
  };
  using Clock = std::chrono::steady_clock;
  auto us_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
  };
  const auto started = Clock::now();
  scope.prepare_index();  // as the program's start does
  auto t = Clock::now();
  const bool first_refused = open_and_check();
  state.counters["first_check_us"] = us_since(t);
  state.counters["first_refused"] = first_refused ? 1 : 0;
  if (!scope.wait_index(std::chrono::minutes(5))) state.SkipWithError("the index never settled");
  state.counters["walk_ms"] = us_since(started) / 1000;
  t = Clock::now();
  if (open_and_check()) state.SkipWithError("the user's own file was refused");
  state.counters["first_settled_check_us"] = us_since(t);
  for (auto _ : state) benchmark::DoNotOptimize(open_and_check());
}

BENCHMARK(open_linked_download)->Arg(1000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
