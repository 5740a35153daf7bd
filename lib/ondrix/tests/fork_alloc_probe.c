// Preloaded into a Python process by the fork tests: counts the allocations and frees made by the
// fork handlers that run in a child. A child may be about to exec, and another thread may have
// held the allocator's lock when the process was copied, so those handlers must make and free
// nothing. The window opens with this library's child handler, registered before any other (so
// it runs first in the child), and closes with one the test registers once every handler of the
// modules is in place (so it runs after them).
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_int counting;
static atomic_long counted;

static void open_window(void) {
  atomic_store(&counted, 0);
  atomic_store(&counting, 1);
}
static void close_window(void) { atomic_store(&counting, 0); }

__attribute__((constructor)) static void install(void) { pthread_atfork(NULL, NULL, open_window); }

void fork_alloc_probe_arm(void) { pthread_atfork(NULL, NULL, close_window); }
long fork_alloc_probe_count(void) { return atomic_load(&counted); }

static void count(void) {
  if (atomic_load_explicit(&counting, memory_order_relaxed)) atomic_fetch_add(&counted, 1);
}

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  count();
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  if (p) count();
  __libc_free(p);
}
