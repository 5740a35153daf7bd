#include <gtest/gtest.h>
#include <quennet/logger.h>

#include <atomic>
#include <string>
#include <thread>

#include "procenv/procenv.h"

namespace veltrane {
namespace {

// The start-up race: the first records start the log writer, which looks the log folder up
// again for every line until it is set, while the main thread is still exporting the program's
// variables. glibc frees the variable array when setenv grows it, so an unlocked read at that
// moment reads freed memory; with the program's own setter this must run clean.
TEST(ProcessEnvironment, LoggingWhileTheProgramExportsManyVariables) {
  procenv::unset("VELTRANE_LOG_DIR");
  quennet::set_write_policy({{}, false, true});
  std::atomic<bool> stop{false};
  std::atomic<long> records{0};
  std::thread logger([&] {
    while (!stop.load()) {
      quennet::log_info("TST", "record while the environment grows");
      records.fetch_add(1);
    }
  });
  while (records.load() == 0) std::this_thread::yield();
  constexpr int VARIABLES = 20000;
  for (int i = 0; i < VARIABLES; ++i)
    ASSERT_TRUE(procenv::set("VELTRANE_RACE_VARIABLE_" + std::to_string(i), "value"));
  stop = true;
  logger.join();
  EXPECT_EQ(procenv::get("VELTRANE_RACE_VARIABLE_19999"), "value");
  EXPECT_GT(records.load(), 0);
}

}  // namespace
}  // namespace veltrane
