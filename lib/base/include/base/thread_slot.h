// Per-thread state of code that is loaded as a module, held under a pthread key.
//
// A `thread_local` of a library that is loaded late (dlopen: every Python module, libquennet
// under it) lives in a block that the C library makes on the thread's first touch, with an
// allocation it cannot refuse: when memory is short just then, it ends the process ("cannot
// allocate memory for thread-local data"). Under a key, the thread's object is made by an
// allocation of ours, which can fail: `get()` then returns nullptr, and the caller fails that
// one call with an error or takes a way that needs no per-thread object (a local buffer for a
// kept scratch buffer). The key's destructor deletes the object when its thread ends.
//
// The C library keeps the values of the first 32 keys in the thread itself; for later keys it
// allocates a block of 32 values on a thread's first non-null store, a store that can fail
// (ENOMEM). `ThreadValue::reserve()` makes that block ahead of time; after a reserve that
// succeeded, no store of that key fails on that thread.
//
// A slot is a process-wide object that never deletes its key (its destructor is trivial): the
// modules are never unloaded, and threads may still end, running the key's destructor, while the
// process exits. A slot is meant for a namespace-scope object, made as its library loads.
//
//   base::ThreadSlot<std::string> g_scratch;
//   base::ThreadOrLocal<std::string> scratch(g_scratch);  // the thread's, or one of our own
#pragma once

#include <pthread.h>

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>

namespace veltrane::base {

namespace detail {
class ThreadKey {
 public:
  explicit ThreadKey(void (*destroy)(void*)) noexcept
      : made_(pthread_key_create(&key_, destroy) == 0) {}
  ThreadKey(const ThreadKey&) = delete;
  ThreadKey& operator=(const ThreadKey&) = delete;
  void* value() const noexcept { return made_ ? pthread_getspecific(key_) : nullptr; }
  bool store(const void* v) const noexcept { return made_ && pthread_setspecific(key_, v) == 0; }
  // Makes the place for a value on this thread: a non-null store (which allocates the block of
  // a later key, if any) then back.
  bool reserve() const noexcept {
    if (!made_) return false;
    void* was = pthread_getspecific(key_);
    if (was) return true;
    static const char mark = 0;
    if (pthread_setspecific(key_, &mark) != 0) return false;
    pthread_setspecific(key_, nullptr);
    return true;
  }

 private:
  pthread_key_t key_{};
  bool made_;
};
}  // namespace detail

// A value of pointer size or less (a pointer, a count) per thread, stored in the key itself:
// nothing is allocated for it but the key's place (see reserve()). Zero until a thread sets it.
template <typename T>
class ThreadValue {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "a ThreadValue holds a pointer-sized value; a larger one goes in a ThreadSlot");

 public:
  ThreadValue() noexcept : key_(nullptr) {}
  T get() const noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(key_.value());
    T v;
    __builtin_memcpy(&v, &bits, sizeof(T));
    return v;
  }
  // False when the place for the value could not be made (see reserve()): the value is unchanged.
  [[nodiscard]] bool set(T v) const noexcept {
    std::uintptr_t bits = 0;
    __builtin_memcpy(&bits, &v, sizeof(T));
    return key_.store(reinterpret_cast<const void*>(bits));
  }
  // Makes the place for this thread's value now, so that later sets on this thread succeed.
  [[nodiscard]] bool reserve() const noexcept { return key_.reserve(); }

 private:
  detail::ThreadKey key_;
};

// An object per thread, made on the thread's first get() (value-initialized), deleted at the
// thread's end. A thread that logs or writes from another key's destructor after its object
// ended gets a new one, which the C library's next round of destructors deletes.
template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() noexcept : key_(&destroy) {}
  // The calling thread's object; nullptr when it has none and none can be made.
  T* get() const noexcept {
    if (void* v = key_.value()) return static_cast<T*>(v);
    return make();
  }

 private:
  static void destroy(void* p) noexcept { delete static_cast<T*>(p); }
  T* make() const noexcept {
    T* made = nullptr;
    try {
      made = new (std::nothrow) T();
    } catch (...) {  // what T's own constructor allocates
      return nullptr;
    }
    if (made && !key_.store(made)) {
      delete made;
      return nullptr;
    }
    return made;
  }
  detail::ThreadKey key_;
};

// The thread's object from a slot for the length of a call, or one of the caller's own, made on
// first use, when the thread has none to give (a scratch buffer that is then not kept).
template <typename T>
class ThreadOrLocal {
 public:
  explicit ThreadOrLocal(const ThreadSlot<T>& slot) noexcept : kept_(slot.get()) {}
  T& operator*() {
    if (kept_) return *kept_;
    if (!own_) own_.emplace();
    return *own_;
  }
  T* operator->() { return &**this; }
  bool kept() const noexcept { return kept_ != nullptr; }

 private:
  T* kept_;
  std::optional<T> own_;
};

}  // namespace veltrane::base
