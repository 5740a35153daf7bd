#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using veltrane::fsutil::atomic_replace;
using veltrane::fsutil::PendingReplace;
using veltrane::fsutil::remove_stale_temps;

namespace {

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fsutil-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string content(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FsutilTest, ReplacesWithExactModeAndNeverFollowsALink) {
  const fs::path target = dir_ / "state.json", elsewhere = dir_ / "elsewhere";
  for (mode_t mask : {0000, 0022, 0777}) {
    const mode_t old = ::umask(mask);
    auto r = atomic_replace(target, "v" + std::to_string(mask), 0600);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(target) & 07777, 0600u) << mask;
    EXPECT_EQ(content(target), "v" + std::to_string(mask));
  }
  std::ofstream(elsewhere) << "keep";
  fs::remove(target);
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(atomic_replace(target, "new", 0644));
  EXPECT_TRUE(S_ISREG(mode_of(target)));
  EXPECT_EQ(mode_of(target) & 07777, 0644u);
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(elsewhere), "keep");
  EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "state.json"}));  // no temporary left
}

TEST_F(FsutilTest, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(atomic_replace(target, "old", 0600));
  fs::create_directory(dir_ / "busy");
  std::ofstream(dir_ / "busy" / "x") << "x";
  auto r = atomic_replace(dir_ / "busy", "new", 0600);  // rename cannot replace a non-empty folder
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "state.json"}));
  auto missing = atomic_replace(dir_ / "no" / "such", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(content(target), "old");
}

TEST_F(FsutilTest, StreamedReplaceReadsBackWhatItWroteAndCommitsOrLeavesNothing) {
  const fs::path target = dir_ / "program";
  ASSERT_TRUE(atomic_replace(target, "old", 0755));
  {
    auto pending = PendingReplace::create(target, 0755);
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_TRUE(pending->write("first "));
    ASSERT_TRUE(pending->write("second"));
    EXPECT_EQ(pending->size(), 12u);
    char buf[8];
    auto n = pending->read_at(6, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "second");
    EXPECT_EQ(pending->read_at(12, buf).value(), 0u);
    EXPECT_EQ(names().size(), 2u);  // the target and the hidden temporary beside it
    // Dropped without commit: the target keeps its content and the temporary goes.
  }
  EXPECT_EQ(names(), std::vector<std::string>{"program"});
  EXPECT_EQ(content(target), "old");

  auto pending = PendingReplace::create(target, 0755);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->write("new program"));
  ASSERT_TRUE(pending->commit());
  EXPECT_FALSE(pending->write("late"));  // a committed file is no longer written
  EXPECT_EQ(content(target), "new program");
  EXPECT_EQ(mode_of(target) & 07777, 0755u);
  EXPECT_EQ(names(), std::vector<std::string>{"program"});
}

TEST_F(FsutilTest, OnlyOldTemporariesOfThatFileAreRemoved) {
  const fs::path target = dir_ / "state.json";
  const fs::path old_temp = dir_ / ".state.json.999.0.tmp",
                 new_temp = dir_ / ".state.json.999.1.tmp", other = dir_ / ".other.json.999.0.tmp";
  for (const auto& p : {old_temp, new_temp, other}) std::ofstream(p) << "half";
  const timespec long_ago[2] = {{1, 0}, {1, 0}};
  for (const auto& p : {old_temp, other})
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), long_ago, 0), 0);
  remove_stale_temps(target, std::chrono::seconds(600));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(new_temp));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace

TEST_F(FsutilTest, ReadSmallFileReadsOnlyRegularFilesUpToItsLimit) {
  using veltrane::fsutil::LastLink;
  using veltrane::fsutil::read_small_file;
  std::ofstream(dir_ / "four") << "abcd";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "four", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directories(dir_ / "folder");
  struct Case {
    const char* name;
    std::size_t limit;
    LastLink link;
    std::optional<std::string> bytes;
    int err;
  } cases[] = {
      {"four", 4, LastLink::Refuse, "abcd", 0},
      {"four", 3, LastLink::Refuse, std::nullopt, EFBIG},
      {"four", 0, LastLink::Follow, std::nullopt, EFBIG},
      {"link", 4, LastLink::Follow, "abcd", 0},
      {"link", 4, LastLink::Refuse, std::nullopt, ELOOP},
      {"fifo", 4, LastLink::Follow, std::nullopt, ENXIO},  // without waiting for a writer
      {"zero", 1 << 20, LastLink::Follow, std::nullopt, ENXIO},
      {"folder", 4, LastLink::Follow, std::nullopt, EISDIR},
      {"missing", 4, LastLink::Follow, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = read_small_file(dir_ / c.name, c.limit, c.link);
    if (c.bytes)
      EXPECT_EQ(got.value_or("(failed)"), *c.bytes) << c.name;
    else
      EXPECT_EQ(got ? 0 : got.error().value(), c.err) << c.name << " " << c.limit;
  }
  // A file of /proc claims a size of 0: it is read to its end all the same.
  auto status = read_small_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}
