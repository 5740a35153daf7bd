#include "random.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/thread_slot.h"
#include "codec/random.h"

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
const base::ThreadSlot<ThreadRng> g_rng;
}  // namespace

ThreadRng& thread_rng(std::optional<ThreadRng>& own) {
  if (ThreadRng* kept = g_rng.get()) return *kept;
  return own.emplace();
}

}  // namespace veltrane::gandrel
