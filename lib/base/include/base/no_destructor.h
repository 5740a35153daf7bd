// The one form of a process-wide object: made in place on first use, never destroyed.
//
// Threads of this process (pool workers, the log writer, sink and uploader threads, batch
// reactors) may still run while `exit()` runs the static destructors, and a destroyed client,
// cache, mutex or parse shape under such a thread is a crash at exit. An object held in a
// `NoDestructor` lives in storage of its own, is constructed there once and is never destroyed,
// and the holder itself has a trivial destructor, so the compiler registers nothing to run at
// exit (scripts/checks/exit-destructors.sh fails the build tree on any static that it would).
//
//   Cache& cache() {
//     static base::NoDestructor<Cache> c(options);  // made by the first caller, thread-safe
//     return *c;
//   }
//
// What the object holds stays reachable from the holder's storage, so leak checkers count it
// as reachable, not leaked. A site's comment says only what is particular to it: which threads
// reach the object while the process exits.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace veltrane::base {

template <typename T>
class NoDestructor {
  // A type whose destructor does nothing needs no holder: a plain `static` (or `constinit`)
  // object of it registers nothing to run at exit. One form per kind of object keeps the reader
  // from wondering which of two spellings is the safe one.
  static_assert(!std::is_trivially_destructible_v<T>,
                "a trivially destructible type needs no NoDestructor: make it a plain static");

 public:
  // Constructs the object in place from `args`, as `T(args...)` (an aggregate too).
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace veltrane::base
