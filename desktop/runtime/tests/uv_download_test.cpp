// The uv download against a site that trickles: it ends as a time-out within the overall limit
// (shortened by the test setting), counted across the site's redirect, never a download that
// runs for as long as the site keeps sending. And against a disk that fails: the download ends
// with the disk's error and leaves no file, never as a success with a short or empty archive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bootstrap_internal.h"
#include "http/raw_server.h"
#include "process_internal.h"
#include "python_bootstrap_internal.h"

using namespace std::chrono_literals;
using veltrane::http::testing::RawServer;

namespace veltrane::runtime {
namespace {

constexpr const char* NETWORK_ADVICE_TEXT =
    "Check that this computer is connected to the network and can reach the download site.";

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
                site.url() + "). " + NETWORK_ADVICE_TEXT);
  EXPECT_GE(took, 690ms);  // libcurl counts in whole milliseconds
  EXPECT_LT(took, 5s);     // far short of the site's 8 s of trickling
}

// A site that serves `body` whole, with its length.
RawServer archive_site(const std::string& body) {
  return RawServer([body](RawServer& srv, int fd) {
    while (srv.read_request(fd))
      RawServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
  });
}

// How the disk fails: the calls that fail and their error; the others are the system's.
struct FailingDisk {
  const char* what;
  // The write that fails (counted from 1; 0: none), after taking `short_by` bytes less than
  // asked of each write before it.
  int failing_write = 0;
  std::size_t short_by = 0;
  bool lost_writes = false;  // every write "succeeds" and stores nothing
  int sync_errno = 0;
  int close_errno = 0;
  int error = ENOSPC;
  std::string expected;  // the error's opening ("" for the error of `error`)
};

TEST(UvDownload, ADiskThatFailsEndsTheDownloadWithItsErrorAndLeavesNoFile) {
  const std::string body(256 * 1024, 'u');
  RawServer site = archive_site(body);
  const auto dir =
      std::filesystem::temp_directory_path() / ("uv-disk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "uv.tar.gz";
  const std::string in_dir = in_folder(dir);
  const FailingDisk cases[] = {
      {"the first write is refused", 1},
      {"short writes, then one refused", 3, 1000},
      {"writes taken, the space found missing only at the sync", 0, 0, false, ENOSPC},
      {"writes taken, a device error at the close", 0, 0, false, 0, EIO, EIO},
      {"writes that store nothing", 0, 0, true, 0, 0, 0,
       "Failed to write chunk: the file holds 0 of the 262144 bytes received" + in_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int writes = 0;
    DownloadFileCalls calls = DownloadFileCalls::system();
    const auto real_write = calls.write;
    calls.write = [&](int fd, const char* data, std::size_t size) -> long {
      if (++writes == c.failing_write) {
        errno = c.error;
        return -1;
      }
      if (c.lost_writes) return static_cast<long>(size);
      return real_write(fd, data, size > c.short_by ? size - c.short_by : size);
    };
    if (c.sync_errno)
      calls.sync = [&](int) {
        errno = c.sync_errno;
        return -1;
      };
    if (c.close_errno)
      calls.close = [&](int fd) {
        ::close(fd);
        errno = c.close_errno;
        return -1;
      };
    auto r = download_file_with_progress(site.base() + "/uv.tar.gz", file, {}, calls);
    if (r) {
      ADD_FAILURE() << "a success, with an archive of digest "
                    << file_sha256(file, "").value_or("");
      std::filesystem::remove(file);
      continue;
    }
    EXPECT_EQ(r.error(), c.expected.empty()
                             ? "Failed to write chunk: " + os_error_text(c.error) + in_dir
                             : c.expected);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // The same download on a disk that works: the archive whole, under its name.
  auto r = download_file_with_progress(site.base() + "/uv.tar.gz", file, {});
  ASSERT_TRUE(r) << r.error();
  std::ifstream in(file, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(stored == body) << stored.size() << " bytes stored";
}

}  // namespace
}  // namespace veltrane::runtime
