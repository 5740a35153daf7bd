#include "procenv/procenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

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

// In a child of its own, as a program does it: reserved before the seal, replaced after it while
// another thread reads the environment. The array of the environment stays where it was, C
// getenv, the snapshot for a child and a child itself see the value.
TEST(ProcEnv, AReservedVariableIsReplacedInPlaceAfterTheSeal) {
  EXPECT_EXIT(
      {
        bool ok = reserve("PROCENV_TEST_LATE", 8) && !reserve("PROCENV_TEST_LATE", 8) &&
                  !reserve("A=B", 8);
        ok = ok && get("PROCENV_TEST_LATE") == "" && !set("PROCENV_TEST_LATE", "x") &&
             !unset("PROCENV_TEST_LATE");
        seal();
        ok = ok && !reserve("PROCENV_TEST_AFTER_SEAL", 8);
        std::atomic<bool> stop{false};
        std::atomic<bool> torn{false};
        std::thread reader([&] {
          while (!stop) {
            const char* v = std::getenv("PROCENV_TEST_LATE");
            std::string seen = v ? v : "(unset)";
            if (seen != "" && seen != "12.345") torn = true;
          }
        });
        char** array = environ;
        ok = ok && replace_reserved("PROCENV_TEST_LATE", "12.345");
        ok = ok && std::string(std::getenv("PROCENV_TEST_LATE")) == "12.345";
        stop = true;
        reader.join();
        ok = ok && std::ranges::count(snapshot(), "PROCENV_TEST_LATE=12.345") == 1;
        ok = ok && std::system("test \"$PROCENV_TEST_LATE\" = 12.345") == 0;
        ok = ok && !replace_reserved("PROCENV_TEST_LATE", "123456789") &&
             !replace_reserved("PROCENV_TEST_NOT_RESERVED", "1") &&
             !replace_reserved("PROCENV_TEST_LATE", std::string_view("1\0", 2));
        ok = ok && std::string(std::getenv("PROCENV_TEST_LATE")) == "12.345";
        ok = ok && replace_reserved("PROCENV_TEST_LATE", "7.000") &&
             std::string(std::getenv("PROCENV_TEST_LATE")) == "7.000";
        ok = ok && environ == array;
        std::_Exit(ok && !torn ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane::procenv
