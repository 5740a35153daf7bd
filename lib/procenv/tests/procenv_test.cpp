#include "procenv/procenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace veltrane::procenv {
namespace {

TEST(ProcEnv, SetsReadsAndUnsetsWithOverwriteAsAsked) {
  const std::string name = "PROCENV_TEST_VALUE";
  ASSERT_TRUE(unset(name));
  EXPECT_EQ(get(name), std::nullopt);
  EXPECT_EQ(get_or_empty(name), "");
  ASSERT_TRUE(set(name, "one"));
  ASSERT_TRUE(set(name, "two", false));  // kept: not overwritten
  EXPECT_EQ(get(name), "one");
  ASSERT_TRUE(set(name, ""));
  EXPECT_EQ(get(name), "");  // set to empty is not unset
  ASSERT_TRUE(unset(name));
  EXPECT_EQ(get(name), std::nullopt);
  for (std::string_view bad : {"", "A=B"}) {
    EXPECT_FALSE(set(bad, "x")) << bad;
    EXPECT_EQ(get(bad), std::nullopt) << bad;
  }
  EXPECT_FALSE(set(name, std::string_view("a\0b", 3)));
}

TEST(ProcEnv, SnapshotAppliesTheOverlayInPlaceAndAppendsNewNames) {
  ASSERT_TRUE(set("PROCENV_TEST_KEEP", "k"));
  ASSERT_TRUE(set("PROCENV_TEST_REPLACE", "old"));
  auto env = snapshot({{"PROCENV_TEST_REPLACE", "new"}, {"PROCENV_TEST_ADDED", "a=b"}});
  auto count = [&](std::string_view entry) { return std::ranges::count(env, entry); };
  EXPECT_EQ(count("PROCENV_TEST_KEEP=k"), 1);
  EXPECT_EQ(count("PROCENV_TEST_REPLACE=new"), 1);
  EXPECT_EQ(count("PROCENV_TEST_REPLACE=old"), 0);
  EXPECT_EQ(env.back(), "PROCENV_TEST_ADDED=a=b");
  // The overlay reaches only the snapshot, never this process.
  EXPECT_EQ(get("PROCENV_TEST_REPLACE"), "old");
  EXPECT_EQ(get("PROCENV_TEST_ADDED"), std::nullopt);
}

// In a child of its own: the seal is for the life of the process.
TEST(ProcEnv, ASealedEnvironmentRefusesEveryWriteAndStillReads) {
  EXPECT_EXIT(
      {
        bool ok = set("PROCENV_TEST_BEFORE", "b") && !sealed();
        seal();
        ok = ok && sealed() && !set("PROCENV_TEST_AFTER", "a") &&
             !set("PROCENV_TEST_BEFORE", "x") && !unset("PROCENV_TEST_BEFORE");
        ok = ok && get("PROCENV_TEST_BEFORE") == "b" && !get("PROCENV_TEST_AFTER") &&
             std::getenv("PROCENV_TEST_AFTER") == nullptr;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane::procenv
