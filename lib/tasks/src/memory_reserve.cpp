#include "tasks/memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace veltrane::tasks {
namespace {

std::atomic<void*> g_reserve{nullptr};
// The handler that was installed before ours (another library's), called once the reserve is
// gone; without one, the allocation fails.
std::atomic<std::new_handler> g_before{nullptr};
std::atomic<bool> g_installed{false};

void give_back_reserve() {
  if (void* r = g_reserve.exchange(nullptr)) {
    ::munmap(r, MEMORY_RESERVE_BYTES);
    // The allocation that found no memory fails all the same: its call ends with its error,
    // and the reserve is left to what unwinds from it.
    throw std::bad_alloc();
  }
  if (std::new_handler before = g_before.load()) return before();
  throw std::bad_alloc();
}

void make_reserve() noexcept {
  if (g_reserve.load(std::memory_order_relaxed)) return;
  // Address space only: no access, nothing committed, so it costs no memory.
  void* r = ::mmap(nullptr, MEMORY_RESERVE_BYTES, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return;
  void* none = nullptr;
  if (!g_reserve.compare_exchange_strong(none, r)) ::munmap(r, MEMORY_RESERVE_BYTES);
}

// Held from the moment the library is loaded.
[[maybe_unused]] const bool g_kept_at_load = (keep_memory_reserve(), true);

}  // namespace

void keep_memory_reserve() noexcept {
  if (!g_installed.load(std::memory_order_relaxed) && !g_installed.exchange(true)) {
    std::new_handler before = std::set_new_handler(&give_back_reserve);
    if (before != &give_back_reserve) g_before.store(before);
  }
  make_reserve();
}

bool memory_reserve_held() noexcept { return g_reserve.load() != nullptr; }

}  // namespace veltrane::tasks
