// The runtime copy runs while the web engine and other threads start processes. A process that
// inherits the copy's open descriptor of an executable keeps it "busy" for as long as it lives,
// and the set-up then cannot run the copied interpreter ("Text file busy").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "process_internal.h"
#include "python_bootstrap_internal.h"

namespace veltrane::runtime {
namespace {

TEST(RuntimeCopy, ProcessesStartedDuringTheCopyInheritNoneOfItsFiles) {
  char tmpl[] = "/tmp/rt-cloexec-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path src = root / "src";
  fs::create_directories(src / "bin");
  const std::string block(256 * 1024, 'x');
  for (int i = 0; i < 32; ++i) std::ofstream(src / "bin" / ("file" + std::to_string(i))) << block;

  // Each child lists the descriptors it was started with; any that names our tree leaked.
  std::atomic<bool> copying{true};
  std::atomic<int> spawned{0};
  std::string leaked;
  std::thread spawner([&] {
    while (copying) {
      auto listing = run_process("/bin/sh", {"-c", "ls -l /proc/$$/fd"});
      ++spawned;
      if (listing && listing->out.find(root.string()) != std::string::npos && leaked.empty())
        leaked = listing->out;
    }
  });
  // Enough copies that many starts overlap open files.
  Status copied;
  for (int round = 0; round < 200 && copied && (round < 3 || spawned < 40); ++round)
    copied = copy_dir_recursive_with_progress(src, root / ("dst" + std::to_string(round)), nullptr);
  copying = false;
  spawner.join();
  fs::remove_all(root);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_GE(spawned.load(), 40);
  EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace veltrane::runtime
