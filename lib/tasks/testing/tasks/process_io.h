// Test support: what this process has read so far, to show that a reader stopped where its
// format ends instead of reading a file whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace veltrane::tasks::testing {

// The bytes every read(2) of this process has returned so far ("rchar" of /proc/self/io).
inline std::uint64_t bytes_read_by_this_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

}  // namespace veltrane::tasks::testing
