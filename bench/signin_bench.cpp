// Update-signature verification throughput and the single-instance hand-off latency, in process
// and as a real second launch of the program.
//   build/bench/signin_bench
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "minisign/minisign.h"
#include "oneinstance/oneinstance.h"

namespace {

using namespace veltrane;

// A prehashed minisign signature of `message`, made here with a fresh key pair.
std::pair<minisign::PublicKey, minisign::Signature> sign(const std::string& message) {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  minisign::PublicKey key;
  std::memcpy(key.key.data(), pk, 32);
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  minisign::Signature sig;
  sig.key_id = key.key_id;
  unsigned char hash[64];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  crypto_sign_detached(sig.signature.data(), nullptr, hash, sizeof hash, sk);
  sig.trusted_comment = "timestamp:0\tfile:package";
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), 64);
  global += sig.trusted_comment;
  crypto_sign_detached(sig.global_signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);
  return {key, sig};
}

void BM_VerifyPackage(benchmark::State& state) {
  std::string package(static_cast<std::size_t>(state.range(0)), '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(package.data() + i, &v, 8);
  }
  auto [key, sig] = sign(package);
  for (auto _ : state) {
    auto ok = minisign::verify(key, sig, package);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyPackage)->Arg(100'000'000)->Unit(benchmark::kMillisecond);

// The 90th percentile beside the median of the repetitions: a launch the user waits for is
// judged by its slow cases too.
double p90(const std::vector<double>& v) {
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)];
}

// Counts the links the running instance's callback has been given.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  std::size_t now() {
    std::lock_guard lock(mu);
    return count;
  }
  bool wait_past(std::size_t before) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count > before; });
  }
};

// From the later launch's claim until the running instance's callback holds the link.
void BM_SecondInstanceHandOff(benchmark::State& state) {
  std::string name = oneinstance::socket_name("bench.veltrane", ::getuid(),
                                              "/tmp/bench-" + std::to_string(::getpid()));
  Received received;
  auto first = oneinstance::Claim::run(name, {}, [&](oneinstance::Message) { received.add(); });
  if (first.outcome != oneinstance::Outcome::Primary) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  const oneinstance::Message link{{"veltrane://open/dataset?id=42"}, "/home/user"};
  for (auto _ : state) {
    std::size_t before = received.now();
    auto second = oneinstance::Claim::run(name, link, {});
    if (second.outcome != oneinstance::Outcome::HandedOver) state.SkipWithError("no hand-over");
    if (!received.wait_past(before)) state.SkipWithError("the link never arrived");
  }
}
BENCHMARK(BM_SecondInstanceHandOff)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ComputeStatistics("p90", p90)
    ->ReportAggregatesOnly(true);

#ifdef VELTRANE_PROGRAM
// A real second launch: the program started with a link while this process holds the instance
// key of the program's data folder, until this process's callback has the link. The process
// start (loading the program and its libraries) is most of it.
void BM_SecondLaunchOfTheProgram(benchmark::State& state) {
  char folder[] = "/tmp/bench-launch-XXXXXX";
  if (!::mkdtemp(folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string data_home = std::string(folder) + "/data";
  std::filesystem::create_directories(data_home);
  std::string name =
      oneinstance::socket_name("com.veltrane.app", ::getuid(), data_home + "/com.veltrane.app");
  Received received;
  auto first = oneinstance::Claim::run(name, {}, [&](oneinstance::Message) { received.add(); });
  if (first.outcome != oneinstance::Outcome::Primary) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  std::vector<std::string> env_text = {"HOME=" + std::string(folder), "XDG_DATA_HOME=" + data_home,
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Another build of the program (an earlier one, to compare) may be named in the environment.
  const char* asked = std::getenv("VELTRANE_BENCH_PROGRAM");
  std::string program = asked ? asked : VELTRANE_PROGRAM, link = "veltrane://open/dataset?id=42";
  char* argv[] = {program.data(), link.data(), nullptr};
  for (auto _ : state) {
    std::size_t before = received.now();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    bool arrived = received.wait_past(before);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!arrived || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the launch did not hand over");
      break;
    }
  }
  first.listener.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SecondLaunchOfTheProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(20)
    ->ComputeStatistics("p90", p90)
    ->ReportAggregatesOnly(true);
#endif

}  // namespace

BENCHMARK_MAIN();
