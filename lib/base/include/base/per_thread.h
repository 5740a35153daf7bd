// Marks around the definition of a `thread_local` object that has a destructor.
//
// Such an object belongs to its thread and ends with it: no other thread reaches it, so its end
// is not the end of a process-wide object under a running thread. clang's
// -Wexit-time-destructors names it all the same (the main thread's objects end inside `exit()`),
// and scripts/checks/exit-destructors.sh fails on every site clang names; between these marks a
// definition says that it ends with its thread on purpose.
//
//   VELTRANE_PER_THREAD_BEGIN
//   thread_local std::string t_scratch;  // what the thread's end releases, and why
//   VELTRANE_PER_THREAD_END
//
// A process-wide object never goes here: it is held in base::NoDestructor.
#pragma once

#if defined(__clang__)
#define VELTRANE_PER_THREAD_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define VELTRANE_PER_THREAD_END _Pragma("clang diagnostic pop")
#else
#define VELTRANE_PER_THREAD_BEGIN
#define VELTRANE_PER_THREAD_END
#endif
