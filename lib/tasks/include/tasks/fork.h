// What the process's subsystems do around fork(): one table, in one order, so that what is
// locked before the fork and what a child forgets is decided here, not by which subsystem
// happened to be used first.
//
// Before the fork each subsystem takes the locks that guard the state its child handler
// resets, so the process is copied with that state consistent and with no lock held by a thread
// the child will not have. Subsystems that call into others while holding their own lock come
// first: the prepare handlers run in the order of `ForkOrder` (first the making of the LLM
// services, last the log writer, which everyone may call with a lock held), and the parent's and
// the child's handlers run in the opposite order, so each subsystem finds the ones below it working
// again.
//
// In the child only the forking thread goes on. Each subsystem forgets the threads, handles,
// connections and queued work of the parent: it leaves them as the fork copied them and starts
// anew at its next use. A child handler never allocates or frees (it runs in every child, also
// one about to exec, and another thread may have held the allocator's lock when the process
// was copied): it remakes its locks and condition variables in place, resets counts, and moves
// in what its prepare handler made before the fork. Anything it needs is made before the fork.
//
// The table has a fixed place for each subsystem and is never destroyed; it is registered with
// pthread_atfork once, at the first `join`. Each loaded image that carries this library has a
// table of its own (the module and libquennet.so each carry one); each registers once.
#pragma once

#include <cstddef>

namespace veltrane::tasks::fork {

// The subsystems in the order their prepare handlers run.
enum class ForkOrder : std::size_t {
  ServicesSetUp,   // lib/ondrix services made at the first call: a fork waits until they are
  ActivitySinks,   // lib/ondrix activity uploaders: their list's lock; each child's state made
  ActivityStream,  // lib/ondrix activity row stream: the child forgets the parent's stream
  KeyCache,        // lib/ondrix cloud key cache: its locks
  HttpHandles,     // lib/http idle multi and easy handles: their lists' locks
  TaskPools,       // lib/tasks blocking pools: the pool list's lock, then each pool's
  CallThreads,     // lib/tasks threads for calls handed off fibers: the child forgets them
  CallPool,        // lib/tasks threads that run whole calls: the child forgets them
  LogWriter,       // lib/quennet log writer: its queue's lock
  Count,
};

// Plain functions, so that running them makes nothing; any may be null.
struct Handlers {
  void (*prepare)() = nullptr;
  void (*in_parent)() = nullptr;
  void (*in_child)() = nullptr;
};

// Takes the subsystem's place in the table; called once per subsystem (when its process-wide
// state is made, and before that state can be reached from another thread).
void join(ForkOrder place, Handlers handlers) noexcept;

}  // namespace veltrane::tasks::fork
