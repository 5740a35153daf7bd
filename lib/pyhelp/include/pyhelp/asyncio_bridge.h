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

// A strong reference that native threads may own: released under the interpreter lock, or
// leaked once the interpreter is finalising (when the lock can no longer be taken).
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

// True while the interpreter can still be entered from a native thread.
bool interpreter_alive();

// One awaitable: a future of the caller's loop that a worker thread resolves once.
class PendingFuture {
 public:
  // With the GIL, from code running inside a coroutine. Creates the future on the running loop
  // and registers `on_cancel`, run (on the loop's thread) when the caller cancels the future.
  // Without a running loop: nullptr with the loop's RuntimeError set.
  static std::shared_ptr<PendingFuture> create(std::function<void()> on_cancel);

  // The future, a new reference (with the GIL).
  PyObject* future() const;
  const TaskLocals& locals() const { return locals_; }

  // From any thread: takes the GIL, builds the value with `make` (a new reference, or nullptr
  // with an exception set, which the awaitable then raises) and sets it on the loop's own thread.
  // Nothing happens when the future is already done (cancelled) or the loop is closed.
  void resolve(const std::function<PyObject*()>& make);
  // Completes the future with `type(message)`.
  void fail(PyObject* type, std::string message);

 private:
  TaskLocals locals_;
  std::shared_ptr<SharedRef> future_;
};

// From a worker thread (without the GIL): calls `callable(text)`; when that returns an
// awaitable, runs it as a task on the locals' loop in their context and waits until it ends or
// `give_up()` turns true (polled). Every failure (the call raising, a result that is not
// awaitable, the task raising or being cancelled, a closed loop) is ignored.
void call_and_wait(const TaskLocals& locals, PyObject* callable, std::string_view text,
                   const std::function<bool()>& give_up);

}  // namespace veltrane::py::asyncio
