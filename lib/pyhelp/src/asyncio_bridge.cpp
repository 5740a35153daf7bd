#include "pyhelp/asyncio_bridge.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/no_destructor.h"
#include "base/thread_slot.h"
#include "tasks/fibers.h"
#include "tasks/thread_start.h"

namespace veltrane::py::asyncio {
namespace {

// Small Python helpers, run on the loop's thread through call_soon_threadsafe.
constexpr const char* HELPERS = R"PY(
import asyncio
import weakref

class Pending(asyncio.Future):
    # The native side learns of a cancel inside cancel() itself. A done callback would tell it
    # only when the loop next runs its callbacks, and until then the work would go on handing
    # pieces to stream callbacks on other threads, after the caller had cancelled.
    def __init__(self, loop, on_cancel):
        super().__init__(loop=loop)
        self._on_cancel = on_cancel

    def cancel(self, msg=None):
        if not super().cancel(msg):
            return False
        self._on_cancel(self)
        return True

# The pending futures of each loop, cancelled as their loop closes: once it has, nobody can
# receive their answers, so their work must stop as on a cancel, before it sends or charges more.
_pending_by_loop = weakref.WeakKeyDictionary()

def watch_close(loop, fut):
    futs = _pending_by_loop.get(loop)
    if futs is None:
        futs = weakref.WeakSet()
        close = loop.close

        def closing():
            if not loop.is_running() and not loop.is_closed():
                for f in list(futs):
                    f.cancel()
            close()

        try:
            loop.close = closing
        except AttributeError:
            pass  # a loop that cannot be wrapped: its calls still end when their futures go
        _pending_by_loop[loop] = futs
    futs.add(fut)

def set_result(fut, value):
    if not fut.done():
        fut.set_result(value)

def set_exception(fut, exc):
    if not fut.done():
        fut.set_exception(exc)

def start(aw, done):
    try:
        task = asyncio.ensure_future(aw)
    except BaseException:
        done(None)
        return

    def finished(t):
        # Retrieved, so asyncio does not report it: the caller decides what a failure is worth.
        done(None if t.cancelled() else t.exception())

    task.add_done_callback(finished)
)PY";

// The helpers' namespace, made once (with the GIL); never released.
PyObject* helpers() {
  static PyObject* ns = nullptr;
  if (ns) return ns;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
  Ref r = Ref::steal(PyRun_String(HELPERS, Py_file_input, globals.get(), globals.get()));
  if (!r) return nullptr;
  ns = globals.release();
  return ns;
}

PyObject* helper(const char* name) {
  PyObject* ns = helpers();
  if (!ns) return nullptr;
  return PyDict_GetItemString(ns, name);  // borrowed
}

// A native callable for Python: a PyCFunction whose self is a capsule owning the C++ function.
using NativeFn = std::function<void(PyObject* arg)>;

void destroy_native(PyObject* capsule) {
  delete static_cast<NativeFn*>(PyCapsule_GetPointer(capsule, "veltrane.native"));
}

PyObject* call_native(PyObject* self, PyObject* arg) {
  auto* fn = static_cast<NativeFn*>(PyCapsule_GetPointer(self, "veltrane.native"));
  if (fn) (*fn)(arg);
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef NATIVE_DEF = {"native_callback", call_native, METH_O, nullptr};

Ref make_native(NativeFn fn) {
  auto* heap = new NativeFn(std::move(fn));
  Ref capsule = Ref::steal(PyCapsule_New(heap, "veltrane.native", destroy_native));
  if (!capsule) {
    delete heap;
    return {};
  }
  return Ref::steal(PyCFunction_New(&NATIVE_DEF, capsule.get()));
}

// Clears the exception set; true when it was a MemoryError.
bool clear_error_was_memory() {
  const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Clear();
  return memory;
}

// loop.call_soon_threadsafe(fn, *args[, context=ctx]); false (exception cleared) on failure,
// with `*out_of_memory` telling whether memory was what failed.
bool call_soon(PyObject* loop, PyObject* fn, std::initializer_list<PyObject*> args, PyObject* ctx,
               bool* out_of_memory = nullptr) {
  bool memory_scratch = false;
  bool& memory = out_of_memory ? *out_of_memory : memory_scratch;
  memory = false;
  Ref method = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!method) {
    memory = clear_error_was_memory();
    return false;
  }
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size() + 1)));
  if (!tuple) {
    memory = clear_error_was_memory();
    return false;
  }
  Py_INCREF(fn);
  PyTuple_SET_ITEM(tuple.get(), 0, fn);
  Py_ssize_t i = 1;
  for (PyObject* a : args) {
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), i++, a);
  }
  Ref kwargs;
  if (ctx) {
    kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", ctx) < 0) {
      memory = clear_error_was_memory();
      return false;
    }
  }
  Ref r = Ref::steal(PyObject_Call(method.get(), tuple.get(), kwargs.get()));
  if (!r) {
    memory = clear_error_was_memory();  // else a closed loop: nobody is waiting any more
    return false;
  }
  return true;
}

// A future's value handed to its loop. A hand-over that fails for want of memory is tried again
// for a while, the interpreter lock released between tries, as the calls around it give memory
// back: a future that is never set would leave its caller waiting for good.
constexpr int HANDOVER_TRIES = 500;
constexpr auto HANDOVER_PAUSE = std::chrono::milliseconds(20);

void hand_over(PyObject* loop, PyObject* fn, std::initializer_list<PyObject*> args) {
  for (int tries = 1;; ++tries) {
    bool out_of_memory = false;
    if (call_soon(loop, fn, args, nullptr, &out_of_memory) || !out_of_memory ||
        tries == HANDOVER_TRIES)
      return;
    GilRelease unlocked;
    std::this_thread::sleep_for(HANDOVER_PAUSE);
  }
}

// The door of the exit guard. Native threads may still ask at process exit.
struct Door {
  std::mutex mu;
  std::condition_variable left;
  std::size_t inside = 0;
  bool shut = false;
  bool armed = false;  // registered with the interpreter's atexit functions
  std::vector<std::function<void()>> drains;
};

Door& door() {
  static base::NoDestructor<Door> d;
  return *d;
}

// The thread state a native thread keeps between its entries into Python. Making one and
// dropping it again on every entry (PyGILState_Ensure on a thread that has none) cost more than
// handing a streamed piece to a callback. Only a thread started by the task runtime's thread start
// keeps one: it is released when the thread's body has returned, by an end step of that start,
// through the door; once the door is shut, the interpreter's own end frees it, and the thread
// leaves it alone. Not in a destructor of a key: the C library clears every key's value before it
// calls the first destructor, Python's own key among them, so Python no longer knows the state
// there. Any other thread makes a state for each entry and drops it as it leaves.
const veltrane::base::ThreadValue<PyThreadState*> g_kept_state;

void release_kept_state() {
  PyThreadState* const state = g_kept_state.get();
  if (!state) return;
  (void)g_kept_state.set(nullptr);
  // The main thread's state is left to the interpreter's end (it never starts through us).
  if (gettid() == getpid()) return;
  Door& d = door();
  {
    std::lock_guard lock(d.mu);
    if (d.shut || !interpreter_alive()) return;
    ++d.inside;
  }
  // Only a state of this interpreter's life is this thread's still (a new life starts afresh).
  if (PyGILState_GetThisThreadState() == state) {
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);  // its last count: cleared, deleted, lock released
  }
  std::lock_guard lock(d.mu);
  if (--d.inside == 0) d.left.notify_all();
}
[[maybe_unused]] const bool kept_state_released =
    (veltrane::tasks::add_thread_end(&release_kept_state), true);

// The atexit function: called by Python with the GIL while the interpreter is still whole.
PyObject* run_exit_guard(PyObject*, PyObject*) {
  Door& d = door();
  std::vector<std::function<void()>> drains;
  {
    std::lock_guard lock(d.mu);
    drains = d.drains;
  }
  Py_BEGIN_ALLOW_THREADS;
  for (auto& drain : drains) drain();
  std::unique_lock lock(d.mu);
  d.shut = true;
  d.armed = false;  // a host that runs the atexit functions itself may go on and arm again
  d.left.wait(lock, [&] { return d.inside == 0; });
  lock.unlock();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef EXIT_GUARD_DEF = {"veltrane_exit_guard", run_exit_guard, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_alive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

namespace {
// Whether this thread holds its Python thread state (and so the interpreter lock) right now:
// the state that holds the lock (in 3.11 process-wide, not this thread's) is this thread's own.
bool holds_thread_state() {
  if (!Py_IsInitialized()) return false;
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine && mine == PyThreadState_GetUnchecked();
#else
  return mine && mine == _PyThreadState_UncheckedGet();
#endif
}
}  // namespace

PythonEntry::PythonEntry() {
  // No fiber may park while its thread is in Python: the lock would stay taken for as long as
  // the fiber waits. Python calls run off the fibers (on_thread_stack); debug builds check it.
  static const bool park_check = (veltrane::tasks::set_park_check(&holds_thread_state), true);
  (void)park_check;
  Door& d = door();
  {
    std::lock_guard lock(d.mu);
    if (d.shut || !interpreter_alive()) return;
    ++d.inside;
  }
  if (PyGILState_GetThisThreadState()) {
    state_ = PyGILState_Ensure();
  } else {
    // A thread Python has not seen: the state made here stays with it (its count stays at one),
    // and later entries only take the lock. Made here rather than by PyGILState_Ensure, which
    // ends the process when memory for it is short: then this entry fails alone.
    PyThreadState* made = PyThreadState_New(PyInterpreterState_Main());
    if (!made) {
      std::lock_guard lock(d.mu);
      if (--d.inside == 0) d.left.notify_all();
      return;
    }
    PyEval_RestoreThread(made);
    // Kept only where an end step gives it back; a thread without a place for it drops it too.
    keep_state_ = veltrane::tasks::thread_ends_here() && g_kept_state.set(made);
    drop_state_ = !keep_state_;
  }
  entered_ = true;
}

PythonEntry::~PythonEntry() {
  if (!entered_) return;
  if (keep_state_) {
    PyEval_SaveThread();
  } else if (drop_state_) {
    PyThreadState_Clear(PyThreadState_Get());
    PyThreadState_DeleteCurrent();  // also releases the lock, and Python forgets it for the thread
  } else {
    PyGILState_Release(state_);
  }
  Door& d = door();
  std::lock_guard lock(d.mu);
  if (--d.inside == 0) d.left.notify_all();
}

bool arm_exit_guard() {
  Door& d = door();
  {
    std::lock_guard lock(d.mu);
    if (d.armed) return true;
  }
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref fn = Ref::steal(PyCFunction_New(&EXIT_GUARD_DEF, nullptr));
  Ref r = atexit && fn ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()))
                       : Ref();
  if (!r) return false;
  std::lock_guard lock(d.mu);
  d.armed = true;
  d.shut = false;
  return true;
}

void add_exit_drain(std::function<void()> drain) {
  std::lock_guard lock(door().mu);
  door().drains.push_back(std::move(drain));
}

bool exit_guard_closed() {
  std::lock_guard lock(door().mu);
  return door().shut;
}

SharedRef::SharedRef(Ref ref) : obj_(ref.release()) {
  if (!arm_exit_guard()) PyErr_Clear();  // unguarded, the reference is released as before
}

SharedRef::~SharedRef() {
  if (!obj_) return;
  // What the release runs (finalizers) may go as deep as any Python code; mostly it is a
  // count going down, too brief to hand to a thread of its own.
  veltrane::tasks::on_thread_stack(
      [this] {
        PythonEntry entry;
        if (!entry) return;  // the interpreter is going away: leaked on purpose
        Py_DECREF(obj_);
      },
      true);
}

std::shared_ptr<PendingFuture> PendingFuture::create(std::function<void()> on_cancel) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  Ref ctx = Ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!ctx) return nullptr;
  if (!helpers() || !arm_exit_guard()) return nullptr;
  Ref cancelled = make_native([on_cancel = std::move(on_cancel)](PyObject*) {
    if (on_cancel) on_cancel();
  });
  if (!cancelled) return nullptr;
  Ref fut = Ref::steal(
      PyObject_CallFunctionObjArgs(helper("Pending"), loop.get(), cancelled.get(), nullptr));
  if (!fut) return nullptr;
  // The work holds its future weakly: one that its caller let go of is collected, and that
  // cancels the work, since nobody can receive its answer any more.
  Ref weak = Ref::steal(PyWeakref_NewRef(fut.get(), cancelled.get()));
  if (!weak) return nullptr;
  Ref watched = Ref::steal(
      PyObject_CallFunctionObjArgs(helper("watch_close"), loop.get(), fut.get(), nullptr));
  if (!watched) return nullptr;

  auto p = std::make_shared<PendingFuture>();
  p->locals_.loop = std::make_shared<SharedRef>(std::move(loop));
  p->locals_.context = std::make_shared<SharedRef>(std::move(ctx));
  p->weak_future_ = std::make_shared<SharedRef>(std::move(weak));
  p->handover_ = std::move(fut);
  return p;
}

PyObject* PendingFuture::future() {
  if (handover_) return handover_.release();
  PyObject* fut = PyWeakref_GetObject(weak_future_->get());
  Py_INCREF(fut);  // None once collected (never so before it was handed over)
  return fut;
}

void PendingFuture::resolve(const std::function<PyObject*()>& make) {
  PythonEntry entry;
  if (!entry) return;  // nobody can await the value any more
  // A strong reference for the time of the hand-over; none when the caller let it go.
  Ref held = handover_ ? Ref::borrow(handover_.get())
                       : Ref::borrow(PyWeakref_GetObject(weak_future_->get()));
  PyObject* fut = held.get();
  if (fut == Py_None) return;
  Ref done = Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
  // Asking failed for want of memory: the hand-over below finds out (it skips a done future).
  if (!done && !clear_error_was_memory()) return;
  if (done && PyObject_IsTrue(done.get()) == 1) {
    PyErr_Clear();
    return;
  }
  Ref value = Ref::steal(make());
  if (value) {
    hand_over(locals_.loop->get(), helper("set_result"), {fut, value.get()});
    return;
  }
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb && exc) PyException_SetTraceback(exc, tb);
  Ref t = Ref::steal(type), e = Ref::steal(exc), b = Ref::steal(tb);
  if (e) hand_over(locals_.loop->get(), helper("set_exception"), {fut, e.get()});
}

void PendingFuture::fail(PyObject* type, std::string message) {
  resolve([&]() -> PyObject* { return raise(type, message); });
}

namespace {

// What asyncio.ensure_future takes: coroutines, futures and objects with __await__, and the
// generator-based coroutines of types.coroutine. Asked of the type, so a plain function's None
// costs no failed attribute lookup.
bool awaitable(PyObject* o) {
  if (o == Py_None) return false;
  const PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (am && am->am_await) return true;
  if (PyGen_CheckExact(o)) {
    const PyCodeObject* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
    return code && (code->co_flags & CO_ITERABLE_COROUTINE);
  }
  return false;
}

}  // namespace

bool is_coroutine_function(PyObject* callable) {
  PyObject* fn = PyMethod_Check(callable) ? PyMethod_GET_FUNCTION(callable) : callable;
  if (!PyFunction_Check(fn)) return false;
  PyObject* code = PyFunction_GET_CODE(fn);
  return code && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_COROUTINE);
}

std::string call_and_wait(const TaskLocals& locals, PyObject* callable, std::string_view text,
                          const std::function<bool()>& give_up, bool makes_coroutine) {
  struct Event {
    std::mutex mu;
    veltrane::tasks::CondVar cv;  // a request's fiber parks on it while the loop runs the chunk
    bool done = false;
    std::string raised;  // what the coroutine raised
  };
  auto cancelled = [&] { return give_up && give_up(); };
  if (cancelled()) return {};  // after a cancel no further call starts
  std::shared_ptr<Event> ev;
  std::string raised;
  // The Python part runs on a plain thread's stack: a plain function may recurse as deep as its
  // recursion limit lets it, as on any thread of the caller's, and one that takes its time holds
  // back only its own caller. Calling a coroutine function only makes the coroutine (which runs
  // on the loop), too brief to need a thread of its own.
  veltrane::tasks::on_thread_stack(
      [&] {
        PythonEntry entry;
        if (!entry) return;
        if (cancelled()) return;  // the cancel may have come while this waited for the lock
        // Each call runs in a copy of the caller's context: it sees the caller's variables, and
        // what it sets stays with this call, never with the thread or with another caller's calls.
        Ref ctx = Ref::steal(PyContext_Copy(locals.context->get()));
        Ref arg = ctx ? Ref::steal(str(text)) : Ref();
        if (!arg || PyContext_Enter(ctx.get()) < 0) {
          PyErr_Clear();
          return;
        }
        Ref result = Ref::steal(PyObject_CallOneArg(callable, arg.get()));
        if (!result) raised = fetch_error_text();
        if (PyContext_Exit(ctx.get()) < 0) PyErr_Clear();
        // Only awaitables are run; a plain function's return value is ignored.
        if (!result || !awaitable(result.get())) return;
        auto event = std::make_shared<Event>();
        Ref done = make_native([event](PyObject* exc) {
          std::string text = exc && exc != Py_None ? exception_text(exc) : std::string();
          {
            std::lock_guard lock(event->mu);
            event->raised = std::move(text);
            event->done = true;
          }
          event->cv.notify_all();
        });
        if (!done) {
          PyErr_Clear();
          return;
        }
        // The task is made in that same context, so the coroutine sees what the call set up.
        if (call_soon(locals.loop->get(), helper("start"), {result.get(), done.get()}, ctx.get()))
          ev = std::move(event);
      },
      makes_coroutine);
  if (!ev) return raised;
  std::unique_lock lock(ev->mu);
  while (!ev->done) {
    // A loop that is shut down with the interpreter never runs the coroutine to its end.
    if (cancelled() || exit_guard_closed()) return {};
    ev->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return std::move(ev->raised);
}

}  // namespace veltrane::py::asyncio
