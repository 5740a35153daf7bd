// The bridge between native work on worker threads and the caller's asyncio event loop: an
// asyncio future resolved from any thread, and Python coroutines run on the caller's loop while
// a native thread waits for them.
//
// Rules: everything named "with the GIL" must be called holding the interpreter lock; the rest
// takes it itself and may be called from any thread. No function here takes the lock while the
// caller holds a native lock of its own, so waiting for the lock cannot deadlock on us.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pyhelp/pyhelp.h"

namespace veltrane::py::asyncio {

// How native threads enter Python. Once the interpreter has begun to finalise, a thread that
// takes the interpreter lock is ended by Python on the spot (its unwind reaching a noexcept
// destructor aborts the process), and objects it touches may already be gone. So every native
// thread enters through a PythonEntry, and an exit guard shuts the door while the interpreter is
// still whole: an atexit function that first runs the registered drains (owners let their
// running jobs end, without the lock), then refuses new entries and waits for the threads
// inside to leave. What a native thread would release after that is leaked on purpose.
// A native thread started by the task runtime's thread start keeps the Python thread state of its
// first entry until its body returns, so that an entry only takes the lock; it takes the lock once
// more as it ends, to give the state back, so such a thread must never be joined by one that holds
// the lock. Any other native thread makes a state for each entry and drops it as it leaves.
class PythonEntry {
 public:
  PythonEntry();  // takes the interpreter lock, unless the door is shut
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
  bool keep_state_ = false;  // made this thread's lasting thread state
  bool drop_state_ = false;  // made a state for this entry alone
  PyGILState_STATE state_{};
};

// With the GIL: makes sure the exit guard is registered with this interpreter's atexit
// functions (again, after a host ran them and went on using the interpreter), and opens the
// door. Every awaitable and shared reference made here arms it; a module may call it at import.
bool arm_exit_guard();

// Runs inside the exit guard before the door shuts, without the interpreter lock: it should wait,
// bounded, for the caller's jobs that may still release Python objects. Add each once.
void add_exit_drain(std::function<void()> drain);

// True once the exit guard has shut the door (native threads no longer enter Python).
bool exit_guard_closed();

// A strong reference that native threads may own: released under the interpreter lock, or
// leaked once the exit guard has shut the door.
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(Ref ref);  // with the GIL
  ~SharedRef();
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_ = nullptr;
};

// The caller's running loop and a copy of its context variables.
struct TaskLocals {
  std::shared_ptr<SharedRef> loop;
  std::shared_ptr<SharedRef> context;
};

// True while the interpreter is initialised and not finalising.
bool interpreter_alive();

// One awaitable: a future of the caller's loop that a worker thread resolves once.
class PendingFuture {
 public:
  // With the GIL, from code running inside a coroutine. Creates the future on the running loop
  // (an asyncio.Future of a subclass) with `on_cancel`, run inside the caller's cancel() of the
  // future, so that the work has learnt of the cancel by the time cancel() returns, however
  // long the loop then takes to come round. It must not block (it runs with the GIL).
  // Without a running loop: nullptr with the loop's RuntimeError set.
  static std::shared_ptr<PendingFuture> create(std::function<void()> on_cancel);

  // The future, a new reference (with the GIL), to be handed to the caller once. Until then the
  // future is held here; after that only the caller holds it (and its loop's close): when the
  // caller lets go of it, or its loop closes, the future's `on_cancel` runs as on a cancel.
  PyObject* future();
  const TaskLocals& locals() const { return locals_; }

  // From any thread: takes the GIL, builds the value with `make` (a new reference, or nullptr
  // with an exception set, which the awaitable then raises) and sets it on the loop's own thread.
  // Nothing happens when the future is already done (cancelled) or the loop is closed.
  void resolve(const std::function<PyObject*()>& make);
  // Completes the future with `type(message)`.
  void fail(PyObject* type, std::string message);

 private:
  TaskLocals locals_;
  std::shared_ptr<SharedRef> weak_future_;  // a weak reference to the future
  Ref handover_;                            // the future until it is handed over (with the GIL)
};

// With the GIL: whether calling `callable` only makes a coroutine (an `async def` function or
// a method of one); other callables may run any code when called.
bool is_coroutine_function(PyObject* callable);

// From a worker thread or a fiber (without the GIL): calls `callable(text)` in a copy of the
// locals' context, on a plain thread's stack (tasks::on_thread_stack: from a fiber beside others,
// a thread of its own; brief when `makes_coroutine`); when that returns an awaitable, runs it as
// a task on the locals' loop in that copy and waits until it ends or `give_up()` turns true
// (polled). Once `give_up()` is true nothing is called. Nothing fails the caller: the result is
// the text of what the call or its task raised ("TypeName: message"), empty when neither raised
// (a result that is not awaitable, a cancelled task or a closed loop raise nothing).
std::string call_and_wait(const TaskLocals& locals, PyObject* callable, std::string_view text,
                          const std::function<bool()>& give_up, bool makes_coroutine = false);

}  // namespace veltrane::py::asyncio
