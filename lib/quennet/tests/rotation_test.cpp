/*
 * Checks how the writer turns a full live file into a gzip archive, using real files in a
 * temporary directory and a clock that stands still. Tests that rotate through handle() seed the
 * directory with touch(), build a WriterLoop with a small size limit and feed it lines on the test
 * thread. Their checks follow at once, so rotation, cleanup and compression must be done when
 * handle() returns. The last tests call compress_file(), reopen() and rotate() directly to reach
 * the failure paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "test_support.h"
#include "writer_internal.h"

namespace quennet::writer {
namespace {

using namespace std::chrono_literals;
using quennet::testing::FakeClock;
using quennet::testing::gunzip;
using quennet::testing::read_file;
using quennet::testing::RecordingConsole;
using quennet::testing::TempDir;
namespace fs = std::filesystem;

class RotationTest : public ::testing::Test {
 protected:
  // TempDir only picks a path and leaves it absent; touch() needs the directory, since an ofstream
  // creates no parents.
  void SetUp() override { fs::create_directories(tmp.path); }
  WriterOptions options(std::uint64_t rotation_size) {
    WriterOptions o;
    o.clock = clock;
    o.console = std::make_shared<RecordingConsole>();
    // Captures the fixture, so a loop built from these options must not outlive it.
    o.log_dir = [this] { return std::optional(tmp.path); };
    o.rotation_size = rotation_size;
    return o;
  }
  void touch(const std::string& name, const std::string& content = "x") {
    std::ofstream(tmp.path / name) << content;
  }
  // Directory iteration has no fixed order; sorting lets tests compare against an exact list.
  // Subdirectories are listed too.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The added newline counts towards the size, so {"n":1} takes 8 bytes. The flush flag is set so
  // that the file can be read right after handle().
  static LogEntry line(std::string text) {
    return LogEntry{std::nullopt, std::move(text) + "\n", false, true};
  }

  // No test here advances it, so a stamp computed after a rotation equals the one in the archive's
  // name.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  TempDir tmp;
};

TEST(ArchiveStamp, LocalTimeWithMicroseconds) {
  const std::string s = archive_stamp(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_\d{6})"))) << s;
}

TEST_F(RotationTest, RotatesOnceTheSizeHasReachedTheLimitIntoAGzipArchive) {
  const fs::path live = tmp.path / "veltrane.jsonl";
  touch("veltrane.jsonl", "");
  // Grows the empty file to one byte below the limit without writing 50 MB; the added range reads
  // as zeros.
  ASSERT_EQ(::truncate(live.c_str(), ROTATION_SIZE_BYTES - 1), 0);
  WriterLoop loop(options(ROTATION_SIZE_BYTES));
  loop.handle(line("{\"n\":1}"));  // 52,428,799 bytes is still below the limit: appended
  EXPECT_EQ(fs::file_size(live), ROTATION_SIZE_BYTES - 1 + 8);
  EXPECT_EQ(names(), std::vector<std::string>{"veltrane.jsonl"});

  loop.handle(line("{\"n\":2}"));  // the next line rotates first, then lands in the new file
  const std::string archive = "veltrane." + archive_stamp(clock->wall_now()) + ".jsonl.gz";
  EXPECT_EQ(names(), (std::vector<std::string>{archive, "veltrane.jsonl"}));
  EXPECT_EQ(read_file(live), "{\"n\":2}\n");

  const std::string gz = read_file(tmp.path / archive);
  ASSERT_GT(gz.size(), 10u);
  // One member: no name, comment or extra field, modification time 0, operating system 255.
  EXPECT_EQ(gz.substr(0, 9), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00", 9));
  // Plain char may be signed, and the byte would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  const std::string plain = gunzip(tmp.path / archive);
  // Stops the test here on a short result, because size() - 8 below would wrap around.
  ASSERT_EQ(plain.size(), ROTATION_SIZE_BYTES - 1 + 8);
  EXPECT_EQ(plain.substr(plain.size() - 8), "{\"n\":1}\n");
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path / archive).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotationTest, CleanupKeepsThreeOldArchivesBeforeAddingTheNewOne) {
  for (int i = 1; i <= 5; ++i)
    touch("veltrane.2026-01-0" + std::to_string(i) + "_00-00-00_000000.jsonl.gz");
  touch("veltrane.jsonl.gz");  // not an archive of ours: never counted or deleted
  touch("other.jsonl.gz");
  // Bytes already in the file count: 20 is past the limit of 10, so the first line rotates.
  touch("veltrane.jsonl", std::string(20, 'x'));
  WriterLoop loop(options(10));
  loop.handle(line("{}"));
  const std::string fresh = "veltrane." + archive_stamp(clock->wall_now()) + ".jsonl.gz";
  // Days 01 and 02 are deleted, 03 to 05 stay, and the new archive makes four.
  EXPECT_EQ(names(), (std::vector<std::string>{"other.jsonl.gz",
                                               "veltrane.2026-01-03_00-00-00_000000.jsonl.gz",
                                               "veltrane.2026-01-04_00-00-00_000000.jsonl.gz",
                                               "veltrane.2026-01-05_00-00-00_000000.jsonl.gz",
                                               fresh, "veltrane.jsonl", "veltrane.jsonl.gz"}));
  EXPECT_EQ(gunzip(tmp.path / fresh), std::string(20, 'x'));
}

TEST_F(RotationTest, LeftoverRotatedFilesCountTowardsTheLimit) {
  touch("veltrane.2026-01-01_00-00-00_000000.jsonl", "failed compression");
  for (int i = 2; i <= 4; ++i)
    touch("veltrane.2026-01-0" + std::to_string(i) + "_00-00-00_000000.jsonl.gz");
  // Day 00 sorts before the others, so a cleanup that counted directories would pick this one
  // first.
  fs::create_directory(tmp.path / "veltrane.2026-01-00_00-00-00_000000.jsonl.gz");  // a directory
  touch("veltrane.jsonl", "full");
  WriterLoop loop(options(4));
  loop.handle(line("{}"));
  const auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "veltrane.2026-01-01_00-00-00_000000.jsonl"), 0);
  // Archives 02 to 04, the new one and the directory, whose name also matches.
  EXPECT_EQ(
      std::count_if(n.begin(), n.end(), [](const std::string& s) { return is_archive_name(s); }),
      5);
  EXPECT_TRUE(fs::is_directory(tmp.path / "veltrane.2026-01-00_00-00-00_000000.jsonl.gz"));
}

TEST_F(RotationTest, RotationsWithinOneMicrosecondKeepEveryArchive) {
  // The first line meets an empty file and is just appended; each of the other three rotates
  // first, giving three archives with the same clock reading.
  WriterLoop loop(options(1));
  for (int i = 0; i < 4; ++i) loop.handle(line("{\"i\":" + std::to_string(i) + "}"));
  std::string all;
  auto files = list_log_files(tmp.path, is_archive_name);
  // Name order must equal rotation order, even for equal stamps, or the joined text below comes
  // out shuffled.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) all += gunzip(f);
  EXPECT_EQ(all + read_file(tmp.path / "veltrane.jsonl"),
            "{\"i\":0}\n{\"i\":1}\n{\"i\":2}\n{\"i\":3}\n");
}

TEST_F(RotationTest, FailedCompressionKeepsTheRotatedFileAndNoPartialArchive) {
  touch("veltrane.2026-01-01_00-00-00_000000.jsonl", "lines");
  const fs::path source = tmp.path / "veltrane.2026-01-01_00-00-00_000000.jsonl";
  // The target's directory does not exist, so the archive cannot be created and the source has to
  // survive.
  EXPECT_FALSE(compress_file(source, tmp.path / "missing" / "x.jsonl.gz"));
  EXPECT_EQ(read_file(source), "lines");
  EXPECT_FALSE(compress_file(tmp.path / "absent.jsonl", tmp.path / "absent.jsonl.gz"));
  EXPECT_FALSE(fs::exists(tmp.path / "absent.jsonl.gz"));
  ASSERT_TRUE(compress_file(source, tmp.path / "ok.gz"));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(gunzip(tmp.path / "ok.gz"), "lines");
}

TEST_F(RotationTest, FailedRenameKeepsTheLiveFileAndTriesAgain) {
  touch("veltrane.jsonl", "0123456789");
  WriterOptions o = options(10);
  WriterLoop loop(o);
  fs::remove(tmp.path / "veltrane.jsonl");
  // The live file is gone when the rotation renames it: the rename fails, the writer re-opens.
  loop.file().reopen(clock->steady_now());
  fs::remove(tmp.path / "veltrane.jsonl");
  loop.file().rotate(clock->steady_now());
  EXPECT_TRUE(loop.file().is_open());
  EXPECT_EQ(loop.file().current_size(), 0u);
  EXPECT_EQ(list_log_files(tmp.path, is_archive_name).size(), 0u);
}

}  // namespace
}  // namespace quennet::writer
