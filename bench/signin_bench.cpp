// Update-signature verification throughput and the single-instance hand-off latency.
//   build/bench/signin_bench
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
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

// From the later launch's claim until the running instance's callback holds the link.
void BM_SecondInstanceHandOff(benchmark::State& state) {
  std::string name = oneinstance::socket_name("bench.veltrane", ::getuid(),
                                              "/tmp/bench-" + std::to_string(::getpid()));
  std::mutex mu;
  std::condition_variable cv;
  std::size_t received = 0;
  auto first = oneinstance::Claim::run(name, {}, [&](oneinstance::Message) {
    std::lock_guard lock(mu);
    ++received;
    cv.notify_all();
  });
  if (first.outcome != oneinstance::Outcome::Primary) {
    state.SkipWithError(first.error.c_str());
    return;
  }
  const oneinstance::Message link{{"veltrane://open/dataset?id=42"}, "/home/user"};
  for (auto _ : state) {
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = received;
    }
    auto second = oneinstance::Claim::run(name, link, {});
    if (second.outcome != oneinstance::Outcome::HandedOver) state.SkipWithError("no hand-over");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received > before; });
  }
}
BENCHMARK(BM_SecondInstanceHandOff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
