#include "random.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "codec/random.h"
#include "tasks/thread_start.h"

namespace veltrane::gandrel {

ThreadRng::ThreadRng() {
  if (!codec::fill_random({reinterpret_cast<std::uint8_t*>(s_), sizeof(s_)})) {
    // No entropy source at all (a very old kernel): fall back to time and thread identity,
    // which still gives different layouts per run.
    uint64_t x = static_cast<uint64_t>(
                     std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
                 std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (auto& w : s_) {
      x += 0x9E3779B97F4A7C15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      w = z ^ (z >> 31);
    }
  }
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the all-zero state is a fixed point
}

namespace {
// Seeded as the threads our libraries start begin, with the rest of their per-thread data, so
// that no later first use meets an allocation the C library cannot refuse.
thread_local ThreadRng t_rng;
void touch_rng() { [[maybe_unused]] ThreadRng* volatile touched = &t_rng; }
[[maybe_unused]] const bool rng_prepared = (tasks::add_thread_prepare(&touch_rng), true);
}  // namespace

ThreadRng& thread_rng() { return t_rng; }

}  // namespace veltrane::gandrel
