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
#include <benchmark/benchmark.h>

#include "desktop/config.h"

namespace {

using veltrane::webview::CallerContext;

const veltrane::webview::AccessAuthority& authority() {
  static const veltrane::webview::AccessAuthority a(veltrane::desktop::main_window_access_tables(
      {"https://api.example.test", "docs.example.test", "app.example.test", "example.test"}));
  return a;
}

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

}  // namespace

BENCHMARK_MAIN();
