// The package download against a loopback update server: the package goes to disk, not into
// memory, whatever its size and whether the reply declares it; what is installed is what was
// verified; temporaries of interrupted installs are cleared.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "http/raw_server.h"
#include "updater.h"

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair and prehashed signatures, made the way the minisign tool makes them.
struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> key_id{};

  Signer() {
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }
  std::string public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return b64(raw);
  }
  // A signature file over the message whose BLAKE2b-512 hash is `hash`.
  std::string signature(const std::array<unsigned char, 64>& hash) const {
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    std::string raw = "ED";
    raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    const std::string comment = "timestamp:1\tfile:veltrane";
    std::string global(reinterpret_cast<const char*>(sig.data()), sig.size());
    global += comment;
    std::array<unsigned char, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         sk.data());
    return "untrusted comment: test\n" + b64(raw) + "\ntrusted comment: " + comment + "\n" +
           b64(std::string_view(reinterpret_cast<const char*>(gsig.data()), gsig.size())) + "\n";
  }
};

// The same pseudo-random bytes for the server and for the test's own hash, piece by piece, so
// neither side ever holds the package.
constexpr std::size_t PIECE = 1 << 20;
std::string piece(std::size_t index) {
  std::mt19937_64 gen(index + 1);
  std::string out(PIECE, '\0');
  for (std::size_t i = 0; i < PIECE; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::array<unsigned char, 64> hash_of(std::size_t pieces, std::string* tail = nullptr) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  for (std::size_t i = 0; i < pieces; ++i) {
    std::string p = piece(i);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    if (tail && i + 1 == pieces) *tail = p.substr(p.size() - 16);
  }
  std::array<unsigned char, 64> out{};
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// Resets the process's peak resident size to its current size, so VmHWM afterwards is the peak
// of what runs in between.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct PackageServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::size_t pieces = 0;

  explicit PackageServer(std::size_t n) : pieces(n) {
    auto stream = [this](bool declared) {
      return [this, declared](const httplib::Request&, httplib::Response& res) {
        auto provider = [this](std::size_t offset, httplib::DataSink& sink) {
          std::size_t index = offset / PIECE;
          if (index >= pieces) {
            sink.done();
            return true;
          }
          std::string p = piece(index);
          return sink.write(p.data(), p.size());
        };
        if (declared)
          res.set_content_provider(
              pieces * PIECE, "application/octet-stream",
              [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return provider(offset, sink);
              });
        else
          res.set_chunked_content_provider("application/octet-stream",
                                           [provider](std::size_t offset, httplib::DataSink& sink) {
                                             return provider(offset, sink);
                                           });
      };
    };
    server.Get("/declared", stream(true));
    server.Get("/undeclared", stream(false));
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PackageServer() {
    server.stop();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "veltrane-update-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Large enough that holding the package would show plainly against the bound.
constexpr std::size_t PACKAGE_PIECES = 160;
constexpr std::uint64_t PEAK_BOUND_KIB = 64 * 1024;

TEST(UpdateDownload, PackageGoesToDiskSoMemoryStaysFlatWithOrWithoutALength) {
  Signer signer;
  std::string tail;
  const auto hash = hash_of(PACKAGE_PIECES, &tail);
  PackageServer server(PACKAGE_PIECES);
  for (std::string_view path : {"/undeclared", "/declared"}) {
    SCOPED_TRACE(std::string(path));
    TempDir dir;
    const fs::path installed = dir.path / "veltrane";
    std::ofstream(installed) << "old program";
    auto updater = Updater::build({server.url("/releases/{{target}}/{{current_version}}"),
                                   signer.public_key(), "0.1.0", installed.string()});
    ASSERT_TRUE(updater) << updater.error();
    Release release{"0.2.0", std::nullopt, std::nullopt, server.url(path), signer.signature(hash)};
    std::uint64_t chunks = 0, bytes = 0;
    bool finished = false;
    const std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    auto done = updater->download_and_install(
        release,
        [&](std::size_t length, std::optional<std::uint64_t>) {
          ++chunks;
          bytes += length;
        },
        [&] { finished = true; });
    const std::uint64_t peak = status_kib("VmHWM:");
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(finished);
    EXPECT_EQ(bytes, PACKAGE_PIECES * PIECE);
    EXPECT_LT(peak - std::min(peak, before), PEAK_BOUND_KIB)
        << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_EQ(fs::file_size(installed), PACKAGE_PIECES * PIECE);
    std::ifstream in(installed, std::ios::binary);
    in.seekg(-16, std::ios::end);
    std::string last(16, '\0');
    in.read(last.data(), 16);
    EXPECT_EQ(last, tail);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"veltrane"});
  }
}

TEST(UpdateDownload, RefusedPackageLeavesNothingAndStaleTemporariesGo) {
  Signer signer;
  PackageServer server(2);
  TempDir dir;
  const fs::path installed = dir.path / "veltrane";
  std::ofstream(installed) << "old program";
  // What an install that died mid-download leaves, an hour old; and one of a live install.
  const fs::path stale = dir.path / ".veltrane.4242.0.tmp";
  const fs::path live = dir.path / ".veltrane.4242.1.tmp";
  std::ofstream(stale) << "half a package";
  std::ofstream(live) << "a package on its way";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(stale, hour_ago);

  UpdaterConfig config{server.url("/r/{{target}}/{{current_version}}"), signer.public_key(),
                       "0.1.0", installed.string()};
  remove_stale_update_files(config);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".veltrane.4242.1.tmp", "veltrane"}));

  std::ofstream(stale) << "half a package";
  fs::last_write_time(stale, hour_ago);
  auto updater = Updater::build(config);
  ASSERT_TRUE(updater) << updater.error();
  // Signed over other bytes: refused after the download, and its temporary goes with it.
  Release release{"0.2.0", std::nullopt, std::nullopt, server.url("/declared"),
                  signer.signature(hash_of(1))};
  auto done = updater->download_and_install(
      release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("signature verification failed")) << done.error();
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".veltrane.4242.1.tmp", "veltrane"}));
  std::ifstream in(installed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
  fs::remove(live);
}

// A package server that trickles (a byte every 100 ms, never silent for the stall limit) is cut
// off at the download's overall limit, shortened here by the test setting, with a text that
// says so; the program stays as it was and no temporary is left.
TEST(UpdateDownload, ATricklingServerTimesOutAtTheLimitAndLeavesNothing) {
  using namespace std::chrono_literals;
  using http::testing::RawServer;
  Signer signer;
  RawServer server([](RawServer& srv, int fd) {
    if (srv.read_request(fd))
      srv.trickle(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 100ms, 8s);
  });
  TempDir dir;
  const fs::path installed = dir.path / "veltrane";
  std::ofstream(installed) << "old program";
  auto updater = Updater::build({server.base() + "/r/{{target}}/{{current_version}}",
                                 signer.public_key(), "0.1.0", installed.string()});
  ASSERT_TRUE(updater) << updater.error();
  Release release{"0.2.0", std::nullopt, std::nullopt, server.url(), signer.signature(hash_of(1))};
  ASSERT_EQ(::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "700", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  auto done = updater->download_and_install(
      release, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "timed out: the transfer did not end within its time limit of 700 ms");
  EXPECT_LT(took, 5s);  // far short of the server's 8 s of trickling
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"veltrane"});
  std::ifstream in(installed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
}

}  // namespace
}  // namespace veltrane::desktop
