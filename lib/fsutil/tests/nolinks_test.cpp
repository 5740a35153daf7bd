#include "fsutil/nolinks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "nolinks_internal.h"

namespace veltrane::fsutil {
namespace {

namespace fs = std::filesystem;

class NoLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nolinks-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    // Resolved, so the folder itself holds no link whatever /tmp is.
    dir_ = fs::canonical(pattern);
    fs::create_directories(dir_ / "real" / "sub");
    std::ofstream(dir_ / "real" / "sub" / "file") << "content";
    fs::create_directory_symlink(dir_ / "real", dir_ / "folder-link");
    fs::create_symlink(dir_ / "real" / "sub" / "file", dir_ / "real" / "file-link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using OpenFn = std::expected<UniqueFd, std::error_code> (*)(const fs::path&, int);

// Both ways of opening answer alike: a link anywhere in the path fails the open.
TEST_F(NoLinksTest, NoLinkIsFollowedInAnyPartOfThePath) {
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"real/sub/file", O_RDONLY, 0},
      {"real/./sub//file", O_RDONLY, 0},
      {"real/sub", O_RDONLY | O_DIRECTORY, 0},
      {"real/sub/file", O_PATH, 0},
      {"folder-link/sub/file", O_RDONLY, ELOOP},  // a link in a folder part
      {"folder-link/sub", O_PATH, ELOOP},
      {"real/file-link", O_RDONLY, ELOOP},  // a link as the last part
      {"real/file-link", O_PATH, ELOOP},
      {"folder-link", O_RDONLY | O_DIRECTORY, ELOOP},
      {"real/missing", O_RDONLY, ENOENT},
      {"real/sub/file/below", O_RDONLY, ENOTDIR},
  };
  for (OpenFn open :
       {&open_no_symlinks, &detail::open_no_symlinks_walk, &detail::open_no_symlinks_openat2}) {
    for (const auto& c : cases) {
      auto fd = open(dir_ / c.path, c.flags);
      if (c.error == 0) {
        ASSERT_TRUE(fd) << c.path << ": " << fd.error().message();
        struct stat st{};
        ASSERT_EQ(::fstat(fd->get(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << c.path;
      } else {
        ASSERT_FALSE(fd) << c.path;
        EXPECT_EQ(fd.error().value(), c.error) << c.path << ": " << fd.error().message();
      }
    }
  }
  EXPECT_EQ(open_no_symlinks("relative/path", O_RDONLY).error().value(), EINVAL);
}

TEST_F(NoLinksTest, DirectoriesAreMadeOnlyThroughRealFolders) {
  EXPECT_TRUE(make_directory_no_symlinks(dir_ / "real" / "a" / "b" / "c", true));
  EXPECT_TRUE(fs::is_directory(dir_ / "real" / "a" / "b" / "c"));
  EXPECT_TRUE(make_directory_no_symlinks(dir_ / "real" / "a", true));  // as `mkdir -p`
  EXPECT_EQ(make_directory_no_symlinks(dir_ / "real" / "a", false).error().value(), EEXIST);
  EXPECT_TRUE(make_directory_no_symlinks(dir_ / "real" / "single", false));
  EXPECT_EQ(make_directory_no_symlinks(dir_ / "real" / "x" / "y", false).error().value(), ENOENT);
  EXPECT_EQ(make_directory_no_symlinks(dir_ / "real" / "sub" / "file", true).error().value(),
            EEXIST);
  for (bool parents : {true, false}) {
    EXPECT_EQ(make_directory_no_symlinks(dir_ / "folder-link" / "made", parents).error().value(),
              ELOOP);
    EXPECT_EQ(make_directory_no_symlinks(dir_ / "folder-link", parents).error().value(),
              parents ? ELOOP : EEXIST);
  }
  EXPECT_FALSE(fs::exists(dir_ / "real" / "made"));
}

std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.push_back(**line);
  }
}

LineReader reader_of(const fs::path& path, std::size_t max) {
  auto fd = open_no_symlinks(path, O_RDONLY);
  EXPECT_TRUE(fd);
  return LineReader(std::move(*fd), max);
}

TEST_F(NoLinksTest, LinesComeWholeUpToTheLimit) {
  const std::string long_line(200'000, 'x');  // beyond the read-ahead
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo", {"one", "two"}},
      {"\n\nlast", {"", "", "last"}},
      {"a\n" + long_line + "\nb\n", {"a", long_line, "b"}},
      {long_line, {long_line}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "lines", std::ios::binary | std::ios::trunc) << c.content;
    auto reader = reader_of(dir_ / "lines", 1 << 20);
    EXPECT_EQ(all_lines(reader), c.lines) << c.content.substr(0, 20);
    EXPECT_EQ(reader.next().value(), std::nullopt);  // and stays at the end
  }
}

TEST_F(NoLinksTest, ALineOverTheLimitIsRefusedWithoutBeingHeld) {
  std::ofstream(dir_ / "short", std::ios::binary) << "12345\n123456\n";
  auto reader = reader_of(dir_ / "short", 5);
  EXPECT_EQ(reader.next().value(), "12345");
  auto refused = reader.next();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LineReader::Failure::TooLong);

  // 300 MiB without a newline (sparse, so the disk holds nothing): refused once the limit is
  // passed, long before the file is read, and never held.
  const fs::path huge = dir_ / "huge";
  {
    std::ofstream(huge) << "start";
  }
  fs::resize_file(huge, 300ull << 20);
  auto big = reader_of(huge, 16 << 20);
  auto peak_kib = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0ull;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = peak_kib();
  auto line = big.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, LineReader::Failure::TooLong);
  EXPECT_LT(peak_kib() - before, 8u * 1024) << "KiB of peak growth";
}

}  // namespace
}  // namespace veltrane::fsutil
