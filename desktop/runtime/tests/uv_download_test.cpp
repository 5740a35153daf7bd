// The uv download against a site that trickles: it ends as a time-out within the overall limit
// (shortened by the test setting), counted across the site's redirect, never a download that
// runs for as long as the site keeps sending.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/raw_server.h"
#include "python_bootstrap_internal.h"

using namespace std::chrono_literals;
using veltrane::http::testing::RawServer;

namespace veltrane::runtime {
namespace {

TEST(UvDownload, ATricklingSiteFailsAsATimeOutWithinTheOverallLimit) {
  // The first request is sent on to the archive, which then comes a byte every 100 ms.
  RawServer site([](RawServer& srv, int fd) {
    std::string head;
    while (srv.read_request(fd, &head)) {
      if (head.starts_with("GET /start ")) {
        RawServer::send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      srv.trickle(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", 100ms, 8s);
      return;
    }
  });
  const auto dir =
      std::filesystem::temp_directory_path() / ("uv-trickle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::setenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS", "700", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  auto r = download_file_with_progress(site.base() + "/start", dir / "uv.tar.gz", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("VELTRANE_OVERRIDE_TRANSFER_TIME_LIMIT_MS");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to read chunk: timed out: the transfer did not end within its time limit of "
            "700 ms (" +
                site.url() + ")");
  EXPECT_GE(took, 690ms);  // libcurl counts in whole milliseconds
  EXPECT_LT(took, 5s);     // far short of the site's 8 s of trickling
}

}  // namespace
}  // namespace veltrane::runtime
