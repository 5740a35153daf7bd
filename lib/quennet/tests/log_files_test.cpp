/*
 * Pins down which files the log folder functions treat as their own. The fixture creates a
 * temporary folder and points VELTRANE_LOG_DIR at it; the path, listing and clearing calls then
 * work from that variable, which is process-wide state, so tests that change it cannot overlap in
 * one process. The name tests need no folder, as they check the matching rules on plain strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"
#include "writer_internal.h"

namespace quennet::writer {
namespace {

using quennet::testing::TempDir;
namespace fs = std::filesystem;

class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path);
    ::setenv("VELTRANE_LOG_DIR", tmp.path.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELTRANE_LOG_DIR"); }
  void touch(const std::string& name) { std::ofstream(tmp.path / name) << "x"; }
  TempDir tmp;
};

TEST(LogDir, UnsetOrEmptyGivesNothingAndTouchesNoFile) {
  // The cast gives the list one element type, since a bare nullptr beside string literals would
  // not deduce. The last value is not valid UTF-8 and must count as unset.
  for (const char* value : {static_cast<const char*>(nullptr), "", "\xff\xfe"}) {
    if (value)
      ::setenv("VELTRANE_LOG_DIR", value, 1);
    else
      ::unsetenv("VELTRANE_LOG_DIR");
    EXPECT_FALSE(get_log_dir());
    EXPECT_FALSE(get_log_file_path());
    EXPECT_TRUE(get_archived_log_files().empty());
    EXPECT_TRUE(clear_all_logs().empty());
  }
  ::unsetenv("VELTRANE_LOG_DIR");
}

TEST_F(LogFilesTest, PathIsGivenBeforeTheFileExists) {
  EXPECT_EQ(get_log_file_path(), tmp.path / "veltrane.jsonl");
  EXPECT_FALSE(fs::exists(*get_log_file_path()));
}

TEST_F(LogFilesTest, ListingAndClearingFollowTheNamesRotationWrites) {
  touch("veltrane.jsonl");
  touch("veltrane.2026-03-02_00-00-00_000000.jsonl.gz");
  touch("veltrane.2026-03-01_14-03-07_123456.jsonl.gz");
  touch("veltrane.2026-02-01_00-00-00_000000.jsonl");  // a rotation whose compression failed
  touch("veltrane.jsonl.gz");
  touch("veltrane.jsonl.1");
  touch("notes.txt");
  // Bears an archive's name but is a directory, so both listing and clearing must pass over it.
  fs::create_directory(tmp.path / "veltrane.2026-01-01_00-00-00_000000.jsonl.gz");
  fs::create_directory(tmp.path / "sub");

  // Compared unsorted, so ascending name order, which here is also date order, is part of the
  // contract.
  EXPECT_EQ(get_archived_log_files(),
            (std::vector<fs::path>{tmp.path / "veltrane.2026-02-01_00-00-00_000000.jsonl",
                                   tmp.path / "veltrane.2026-03-01_14-03-07_123456.jsonl.gz",
                                   tmp.path / "veltrane.2026-03-02_00-00-00_000000.jsonl.gz"}));

  auto deleted = clear_all_logs();
  // Deletion order is not part of the contract, hence the sort.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted,
            (std::vector<fs::path>{tmp.path / "veltrane.2026-02-01_00-00-00_000000.jsonl",
                                   tmp.path / "veltrane.2026-03-01_14-03-07_123456.jsonl.gz",
                                   tmp.path / "veltrane.2026-03-02_00-00-00_000000.jsonl.gz",
                                   tmp.path / "veltrane.jsonl"}));
  for (const char* kept : {"veltrane.jsonl.gz", "veltrane.jsonl.1", "notes.txt", "sub",
                           "veltrane.2026-01-01_00-00-00_000000.jsonl.gz"})
    EXPECT_TRUE(fs::exists(tmp.path / kept)) << kept;
  EXPECT_TRUE(get_archived_log_files().empty());
}

TEST(LogFileNames, Tests) {
  EXPECT_TRUE(is_archive_name("veltrane.2026-03-01_14-03-07_123456.jsonl.gz"));
  EXPECT_FALSE(is_archive_name("veltrane.jsonl.gz"));
  // Something must stand between the two dots; one character is enough, as the next case shows.
  EXPECT_FALSE(is_archive_name("veltrane..jsonl.gz"));
  EXPECT_TRUE(is_archive_name("veltrane.x.jsonl.gz"));
  EXPECT_FALSE(is_archive_name("Veltrane.x.jsonl.gz"));
  EXPECT_TRUE(is_rotated_name("veltrane.x.jsonl"));
  EXPECT_FALSE(is_rotated_name("veltrane.jsonl"));
  EXPECT_FALSE(is_rotation_leftover("veltrane.jsonl"));
}

}  // namespace
}  // namespace quennet::writer
