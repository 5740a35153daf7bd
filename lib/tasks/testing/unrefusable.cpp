// The allocation functions of a test program that uses tasks/unrefusable.h. The C library and its
// dynamic loader call these through the program's own definitions, so a caller can be told apart
// by the code it returns to: the loader (a thread-local block made on demand) or the registration
// of a thread-local destructor.
#include "tasks/unrefusable.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);

namespace {

std::atomic<bool> g_refusing{false};
std::atomic<pthread_t> g_spared{};
std::atomic<long> g_refused{0};
const void* g_loader_base = nullptr;

bool refused(const void* caller) {
  if (!g_refusing.load(std::memory_order_relaxed) || pthread_equal(pthread_self(), g_spared.load()))
    return false;
  Dl_info info;
  if (dladdr(caller, &info) == 0) return false;
  const bool unrefusable =
      info.dli_fbase == g_loader_base ||
      (info.dli_sname != nullptr && std::strcmp(info.dli_sname, "__cxa_thread_atexit_impl") == 0);
  if (unrefusable) {
    g_refused.fetch_add(1);
    errno = ENOMEM;
  }
  return unrefusable;
}

}  // namespace

namespace veltrane::tasks::testing {

void refuse_unrefusable_allocations() {
  Dl_info info;
  if (dladdr(dlsym(RTLD_DEFAULT, "__tls_get_addr"), &info) != 0) g_loader_base = info.dli_fbase;
  g_spared.store(pthread_self());
  g_refusing.store(true);
}

long refused_unrefusable_allocations() { return g_refused.load(); }

}  // namespace veltrane::tasks::testing

extern "C" void* malloc(std::size_t n) noexcept {
  if (refused(__builtin_return_address(0))) return nullptr;
  return __libc_malloc(n);
}

extern "C" void* calloc(std::size_t n, std::size_t size) noexcept {
  if (refused(__builtin_return_address(0))) return nullptr;
  return __libc_calloc(n, size);
}
