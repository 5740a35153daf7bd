/*
 * Tests a set of readers that hand out a text file line by line, within limits on open readers,
 * idle time, line length and a shared byte budget. The fixture gives each test a fresh folder with
 * a.txt and a clock that moves only when now_ is changed, so idle closing needs no real waiting.
 * Tests follow what next returns: a line, an empty optional at the end of the file, or an error.
 */
#include "plugins/line_readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace veltrane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LineReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X characters, so this must be a writable
    // array.
    char pattern[] = "/tmp/line-readers-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    // The path is made free of symbolic links because open_no_symlinks is used on it later.
    dir_ = fs::canonical(pattern);
    std::ofstream(dir_ / "a.txt") << "one\ntwo\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<std::uint64_t, std::string> open(LineReaders& readers) {
    auto fd = fsutil::open_no_symlinks(dir_ / "a.txt", O_RDONLY);
    EXPECT_TRUE(fd);
    return readers.open(std::move(*fd), dir_ / "a.txt");
  }

  fs::path dir_;
  std::chrono::steady_clock::time_point now_{};
  LineReaders::Clock clock_ = [this] { return now_; };
};

TEST_F(LineReadersTest, OpenReadersAreBoundedAndAReaderReadToItsEndMakesRoom) {
  // The limits are the number of open readers, the idle time and the longest line in bytes.
  LineReaders readers({3, 60s, 1 << 20}, clock_);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(open(readers).value());
  auto refused = open(readers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "too many open line readers (3); read earlier ones to their end first");

  EXPECT_EQ(readers.next(ids[0]).value(), "one");
  EXPECT_EQ(readers.next(ids[0]).value(), "two");
  // Meeting the end also closes the reader: the same id is invalid on the next call, and the count
  // drops from 3 to 2.
  EXPECT_EQ(readers.next(ids[0]).value(), std::nullopt);
  EXPECT_EQ(readers.next(ids[0]).error(), "resource id " + std::to_string(ids[0]) + " is invalid");
  EXPECT_EQ(readers.open_count(), 2u);
  EXPECT_TRUE(open(readers));
}

TEST_F(LineReadersTest, IdleReadersAreClosedAndReadingKeepsOneOpen) {
  LineReaders readers({2, 60s, 1 << 20}, clock_);
  const auto kept = open(readers).value();
  const auto left = open(readers).value();
  now_ += 40s;
  EXPECT_EQ(readers.next(kept).value(), "one");  // in use: its idle time starts again
  now_ += 30s;
  // `left` has been idle for 70 s: closed, which makes room for a new reader.
  auto fresh = open(readers);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(readers.next(left));
  // Last read at 40 s, this reader has been idle for 30 s of the allowed 60 and goes on at its
  // second line.
  EXPECT_EQ(readers.next(kept).value(), "two");
  EXPECT_EQ(readers.open_count(), 2u);
}

TEST_F(LineReadersTest, ALongLineIsRefusedAndItsReaderClosed) {
  std::ofstream(dir_ / "a.txt", std::ios::trunc) << "short\n"
                                                 << std::string(100, 'x') << "\nnext\n";
  LineReaders readers({4, 60s, 64}, clock_);
  const auto id = open(readers).value();
  EXPECT_EQ(readers.next(id).value(), "short");
  EXPECT_EQ(readers.next(id).error(),
            "a line of " + (dir_ / "a.txt").string() + " is longer than 64 bytes");
  EXPECT_EQ(readers.open_count(), 0u);
}

TEST_F(LineReadersTest, ALineIsReadOnlyWhenTheBudgetHasRoomForItAndItsAnswer) {
  std::ofstream(dir_ / "a.txt", std::ios::trunc) << std::string(1000, 'a') << "\n"
                                                 << "tab\there\n";
  const std::size_t first = LineReaders::hold_bytes(1000, 1002);
  ByteBudget budget(first + 10);
  LineReaders readers({4, 60s, 1 << 20, &budget}, clock_);
  const auto id = open(readers).value();
  // Taking 20 from a budget of first + 10 leaves first - 10, so the line is 10 bytes short of
  // room.
  auto other = budget.take(20);  // something else the page holds
  auto refused = readers.next(id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("too much file and reply data")) << refused.error();
  EXPECT_EQ(readers.open_count(), 1u) << "a refusal for want of room keeps the reader";
  *other = ByteBudget::Lease();
  ByteBudget::Lease hold;
  auto line = readers.next(id, &hold);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(**line, std::string(1000, 'a')) << "the refused line was not skipped";
  EXPECT_EQ(hold.size(), LineReaders::hold_bytes(1000, 1004));
  EXPECT_EQ(budget.held(), hold.size()) << "the line stays counted while its answer travels";
  // The next line's escapes need more than its plain size: it waits, read, until there is room.
  auto waiting = readers.next(id);
  ASSERT_FALSE(waiting);
  // Assigning an empty lease gives back the bytes of the first line, which makes room for the line
  // refused just above.
  hold = ByteBudget::Lease();
  auto tab = readers.next(id, &hold);
  ASSERT_TRUE(tab) << tab.error();
  EXPECT_EQ(**tab, "tab\there");
  EXPECT_GE(hold.size(), LineReaders::hold_bytes(8, 10));
  hold = ByteBudget::Lease();
  EXPECT_EQ(readers.next(id).value(), std::nullopt);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace veltrane::desktop
