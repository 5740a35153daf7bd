// The helper checked inside an embedded interpreter: argument binding and conversion errors as a
// Python caller sees them, sealed native types, and error texts.
#include "pyhelp/pyhelp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pyhelp/asyncio_bridge.h"
#include "pyhelp/native_type.h"
#include "tasks/fibers.h"
#include "tasks/thread_start.h"

namespace py = veltrane::py;

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
};
const auto* const INTERPRETER = ::testing::AddGlobalTestEnvironment(new Interpreter);

py::Ref eval(const std::string& expr) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py::Ref r =
      py::Ref::steal(PyRun_String(expr.c_str(), Py_eval_input, globals.get(), globals.get()));
  EXPECT_TRUE(r) << expr << ": " << py::fetch_error_text();
  return r;
}

// The current exception as text (cleared), or "ok" when none is set.
std::string outcome(bool ok) {
  std::string text = py::fetch_error_text();
  EXPECT_EQ(ok, text.empty()) << text;
  return ok ? "ok" : text;
}

TEST(ParseArgs, BindsLikeAPythonSignature) {
  static constexpr const char* NAMES[] = {"access_token", "refresh_token", "expires_at"};
  struct Case {
    const char* call;  // (args tuple, kwargs dict or None)
    const char* expected;
  };
  const Case cases[] = {
      {"(('a', 'b'), None)", "ok a b -"},
      {"(('a',), {'refresh_token': 'b', 'expires_at': 'c'})", "ok a b c"},
      {"((), {'expires_at': None, 'access_token': 'a', 'refresh_token': 'b'})", "ok a b None"},
      {"(('a',), None)", "TypeError: f() missing required argument 'refresh_token' (pos 2)"},
      {"((), {'refresh_token': 'b'})",
       "TypeError: f() missing required argument 'access_token' (pos 1)"},
      {"(('a', 'b', 'c', 'd'), None)", "TypeError: f() takes at most 3 arguments (4 given)"},
      {"(('a', 'b'), {'expires': 1})",
       "TypeError: f() got an unexpected keyword argument 'expires'"},
      {"(('a', 'b'), {'access_token': 'x'})",
       "TypeError: argument for f() given by name ('access_token') and position (1)"},
  };
  for (const auto& c : cases) {
    py::Ref call = eval(c.call);
    PyObject* args = PyTuple_GET_ITEM(call.get(), 0);
    PyObject* kwargs = PyTuple_GET_ITEM(call.get(), 1);
    PyObject* out[3];
    bool ok = py::parse_args("f", args, kwargs == Py_None ? nullptr : kwargs, NAMES, 2, out);
    std::string got = outcome(ok);
    if (ok) {
      for (PyObject* o : out) {
        got += " ";
        if (!o) {
          got += "-";
        } else {
          py::Ref s = py::Ref::steal(PyObject_Str(o));
          got += PyUnicode_AsUTF8(s.get());
        }
      }
    }
    EXPECT_EQ(got, c.expected) << c.call;
  }

  PyObject* none_out[1];
  static constexpr const char* NONE[] = {"x"};
  py::Ref two = eval("(1, 2)");
  EXPECT_EQ(outcome(py::parse_args("g", two.get(), nullptr, std::span(NONE, 0), 0,
                                   std::span(none_out, 0))),
            "TypeError: g() takes no arguments (2 given)");
}

TEST(Conversions, NameTheParameterAndRefuseLookalikes) {
  struct Case {
    const char* value;
    const char* kind;
    const char* expected;
  };
  const Case cases[] = {
      {"'x'", "str", "ok"},
      {"1", "str", "TypeError: argument 'p' must be str, not int"},
      {"b'x'", "str", "TypeError: argument 'p' must be str, not bytes"},
      {"'\\ud800'", "str",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
       "surrogates not allowed in argument 'p'"},
      {"'ab\\udc80'", "opt_str",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 2: "
       "surrogates not allowed in argument 'p'"},
      {"None", "opt_str", "ok"},
      {"3", "opt_str", "TypeError: argument 'p' must be str or None, not int"},
      {"True", "bool", "ok"},
      {"1", "bool", "TypeError: argument 'p' must be bool, not int"},
      {"-5", "int64", "ok"},
      {"True", "int64", "TypeError: argument 'p' must be int, not bool"},
      {"1.0", "int64", "TypeError: argument 'p' must be int, not float"},
      {"2**63", "int64", "OverflowError: argument 'p' is out of range"},
      {"2**64 - 1", "uint64", "ok"},
      {"-1", "uint64", "OverflowError: argument 'p' is out of range"},
      {"2", "double", "ok"},
      {"'2'", "double", "TypeError: argument 'p' must be float, not str"},
  };
  for (const auto& c : cases) {
    py::Ref v = eval(c.value);
    std::string s;
    std::optional<std::string> os;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string kind = c.kind;
    bool ok = kind == "str"       ? py::arg_str(v.get(), "p", s)
              : kind == "opt_str" ? py::arg_opt_str(v.get(), "p", os)
              : kind == "bool"    ? py::arg_bool(v.get(), "p", b)
              : kind == "int64"   ? py::arg_int64(v.get(), "p", i)
              : kind == "uint64"  ? py::arg_uint64(v.get(), "p", u)
                                  : py::arg_double(v.get(), "p", d);
    EXPECT_EQ(outcome(ok), c.expected) << c.kind << " " << c.value;
  }
}

// A native value that counts its destructions, so the test sees instances release it.
int g_destroyed = 0;
struct Counted {
  std::string name;
  std::optional<int64_t> size;
  bool live = true;
  Counted(std::string n, std::optional<int64_t> s) : name(std::move(n)), size(s) {}
  Counted(Counted&& o) noexcept : name(std::move(o.name)), size(o.size) { o.live = false; }
  ~Counted() { g_destroyed += live ? 1 : 0; }
};

PyGetSetDef COUNTED_GETSET[] = {
    {"name", py::field_getter<Counted, &Counted::name>, nullptr, nullptr, nullptr},
    {"size", py::field_getter<Counted, &Counted::size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot COUNTED_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::native_dealloc<Counted>)},
    {Py_tp_getset, COUNTED_GETSET},
    {0, nullptr},
};

TEST(SealedNativeType, OnlyNativeCodeMakesInstancesAndTheyAreReadOnly) {
  PyType_Spec type_spec = {"probe.Counted", py::native_basicsize<Counted>(), 0, Py_TPFLAGS_DEFAULT,
                           COUNTED_SLOTS};
  py::Ref type = py::Ref::steal(py::make_sealed_type(nullptr, &type_spec));
  ASSERT_TRUE(type) << py::fetch_error_text();
  g_destroyed = 0;
  py::Ref obj = py::Ref::steal(py::native_new(type.get(), Counted("alpha", std::nullopt)));
  ASSERT_TRUE(obj);

  py::Ref globals = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "C", type.get());
  PyDict_SetItemString(globals.get(), "o", obj.get());
  struct Case {
    const char* statement;
    const char* expected;
  };
  const Case cases[] = {
      {"assert (o.name, o.size) == ('alpha', None)", "ok"},
      {"C()", "TypeError: cannot create 'probe.Counted' instances"},
      {"object.__new__(C)",
       "TypeError: object.__new__(probe.Counted) is not safe, use probe.Counted.__new__()"},
      {"o.name = 'beta'",
       "AttributeError: attribute 'name' of 'probe.Counted' objects is not writable"},
      {"o.extra = 1", "AttributeError: 'probe.Counted' object has no attribute 'extra'"},
      {"class D(C): pass", "TypeError: type 'probe.Counted' is not an acceptable base type"},
  };
  for (const auto& c : cases) {
    py::Ref r =
        py::Ref::steal(PyRun_String(c.statement, Py_file_input, globals.get(), globals.get()));
    EXPECT_EQ(outcome(static_cast<bool>(r)), c.expected) << c.statement;
  }
  PyDict_Clear(globals.get());
  EXPECT_EQ(g_destroyed, 0);
  obj = py::Ref();
  EXPECT_EQ(g_destroyed, 1);
}

// Module functions that throw: behind py::entry no C++ exception reaches the interpreter.
PyObject* throws_bad_alloc(PyObject*, PyObject*) { throw std::bad_alloc(); }
PyObject* throws_length_error(PyObject*, PyObject*, PyObject*) {
  std::string s;
  s.reserve(s.max_size() + 1);
  return nullptr;
}
PyObject* throws_runtime_error(PyObject*) { throw std::runtime_error("broke \xff inside"); }
PyObject* throws_int(PyObject*, PyObject*) { throw 42; }
PyObject* answers(PyObject*, PyObject*) { return py::str("fine"); }

TEST(Entry, ExceptionsBecomePythonErrors) {
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  auto two = [&](PyCFunction f) { return py::Ref::steal(f(nullptr, args.get())); };
  EXPECT_EQ(outcome(static_cast<bool>(two(py::entry<throws_bad_alloc>()))), "MemoryError: ");
  auto three = reinterpret_cast<PyCFunctionWithKeywords>(
      reinterpret_cast<void (*)()>(py::entry<throws_length_error>()));
  EXPECT_EQ(outcome(static_cast<bool>(py::Ref::steal(three(nullptr, args.get(), nullptr)))),
            "MemoryError: ");
  EXPECT_EQ(outcome(static_cast<bool>(py::Ref::steal(py::entry<throws_runtime_error>()(nullptr)))),
            "RuntimeError: broke \uFFFD inside");
  EXPECT_EQ(outcome(static_cast<bool>(two(py::entry<throws_int>()))),
            "RuntimeError: unknown native failure");
  py::Ref fine = two(py::entry<answers>());
  ASSERT_TRUE(fine);
  EXPECT_STREQ(PyUnicode_AsUTF8(fine.get()), "fine");
}

TEST(ErrorText, QualifiesTheTypeAndClearsTheError) {
  EXPECT_EQ(py::fetch_error_text(), "");
  py::raise(PyExc_ValueError, "bad \xff byte");
  EXPECT_EQ(py::fetch_error_text(), "ValueError: bad \xef\xbf\xbd byte");
  EXPECT_FALSE(PyErr_Occurred());
  py::Ref err = py::Ref::steal(PyErr_NewException("probe.Broken", nullptr, nullptr));
  PyErr_SetString(err.get(), "it broke");
  EXPECT_EQ(py::fetch_error_text(), "probe.Broken: it broke");
}

int thread_states() {
  int n = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t;
       t = PyThreadState_Next(t))
    ++n;
  return n;
}

// A native thread started through the task runtime's thread start keeps the thread state of its
// first entry for the next ones (making one per entry cost more than a streamed piece's work) and
// gives it back as its body returns; any other thread keeps none past an entry.
TEST(PythonEntry, ANativeThreadKeepsOneThreadStateUntilItEnds) {
  struct Seen {
    std::uint64_t first = 0, second = 0;
    int during = 0;
  };
  const int before = thread_states();
  auto body = [](Seen& seen) {
    {
      py::asyncio::PythonEntry entry;
      ASSERT_TRUE(entry);
      seen.first = PyThreadState_Get()->id;
    }
    py::asyncio::PythonEntry entry;
    seen.second = PyThreadState_Get()->id;
    seen.during = thread_states();
  };
  Seen ours, foreign;
  Py_BEGIN_ALLOW_THREADS;
  veltrane::tasks::start_joinable_thread([&] { body(ours); }).join();
  std::thread([&] { body(foreign); }).join();
  Py_END_ALLOW_THREADS;
  EXPECT_EQ(ours.first, ours.second);
  EXPECT_EQ(ours.during, before + 1);
  EXPECT_NE(foreign.first, foreign.second);  // a state per entry, dropped as it leaves
  EXPECT_EQ(foreign.during, before + 1);
  EXPECT_EQ(thread_states(), before);
}

// No fiber may park while its thread is inside Python (the lock would stay taken for as long as
// it waits): Python calls from a fiber go through on_thread_stack. Debug builds check the park,
// and only they have this test (the test command fails on a skipped one).
#ifndef NDEBUG
TEST(PythonEntry, AFiberThatParksInsidePythonIsCaughtInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto park_in_a_fiber = [](bool inside_python) {
    int out = -1;
    Py_BEGIN_ALLOW_THREADS;
    std::thread([&] {
      auto one =
          veltrane::tasks::run_interleaved<int>({[&] {
                                                  std::optional<py::asyncio::PythonEntry> entry;
                                                  if (inside_python) entry.emplace();
                                                  std::mutex mu;
                                                  veltrane::tasks::CondVar cv;
                                                  std::unique_lock lock(mu);
                                                  cv.wait_for(lock, std::chrono::milliseconds(1));
                                                  return 0;
                                                }},
                                                [](const std::string&) { return 1; });
      out = one[0];
    }).join();
    Py_END_ALLOW_THREADS;
    return out;
  };
  EXPECT_EQ(park_in_a_fiber(false), 0);
  EXPECT_DEATH(park_in_a_fiber(true), "must not wait");
}
#endif

// The awaitable of native work and the cancels its work has been told of, for the script below.
std::shared_ptr<py::asyncio::PendingFuture> g_pending;
std::atomic<int> g_cancels_told{0};

PyObject* make_pending(PyObject*, PyObject*) {
  g_pending = py::asyncio::PendingFuture::create([] { ++g_cancels_told; });
  return g_pending ? g_pending->future() : nullptr;
}

PyObject* resolve_pending(PyObject*, PyObject*) {
  g_pending->resolve([] { return PyLong_FromLong(7); });
  Py_RETURN_NONE;
}

PyObject* cancels_told(PyObject*, PyObject*) { return PyLong_FromLong(g_cancels_told); }

PyMethodDef PENDING_METHODS[] = {{"pending", make_pending, METH_NOARGS, nullptr},
                                 {"resolve", resolve_pending, METH_NOARGS, nullptr},
                                 {"cancels_told", cancels_told, METH_NOARGS, nullptr}};

// Each way of cancelling, and how many cancels the work has been told of once cancel() has
// returned, before the loop has run anything else: callbacks on other threads look at the work's
// cancel, and the loop may be slow to come round (or held by its caller).
constexpr const char* CANCEL_WAYS = R"PY(
import asyncio

async def cancelled(how):
    fut = pending()
    if how == "resolved first":
        resolve()
        await asyncio.sleep(0)  # the result is set on the loop
    if how == "through a task":
        async def waits():
            await fut
        task = asyncio.ensure_future(waits())
        await asyncio.sleep(0)  # the task waits on the future now
        task.cancel()
    else:
        fut.cancel()
    if how == "twice":
        fut.cancel()
    return cancels_told()
)PY";

TEST(PendingFuture, ItsWorkIsToldOfACancelBeforeCancelReturns) {
  py::Ref globals = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  for (PyMethodDef& m : PENDING_METHODS)
    PyDict_SetItemString(globals.get(), m.ml_name,
                         py::Ref::steal(PyCFunction_New(&m, nullptr)).get());
  py::Ref defined =
      py::Ref::steal(PyRun_String(CANCEL_WAYS, Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(defined) << py::fetch_error_text();
  const std::pair<const char*, int> cases[] = {
      {"directly", 1}, {"through a task", 1}, {"twice", 1}, {"resolved first", 0}};
  for (const auto& [how, told] : cases) {
    g_cancels_told = 0;
    std::string call = std::string("asyncio.run(cancelled('") + how + "'))";
    py::Ref r =
        py::Ref::steal(PyRun_String(call.c_str(), Py_eval_input, globals.get(), globals.get()));
    ASSERT_TRUE(r) << how << ": " << py::fetch_error_text();
    EXPECT_EQ(PyLong_AsLong(r.get()), told) << how;
    g_pending.reset();
  }
}

// A native thread drops its reference while this thread waits without the interpreter lock.
void drop_on_a_worker(std::unique_ptr<py::asyncio::SharedRef> ref) {
  Py_BEGIN_ALLOW_THREADS;
  std::thread([r = std::move(ref)]() mutable { r.reset(); }).join();
  Py_END_ALLOW_THREADS;
}

// The desktop program runs the interpreter's atexit functions when its service ends and keeps
// the interpreter: the exit guard lets the drains run first, shuts the door (releases after that
// are leaked), and opens it again when the interpreter is used once more.
TEST(ExitGuard, DrainsThenShutsTheDoorAndOpensAgainWhenArmed) {
  namespace aio = py::asyncio;
  static std::atomic<int> drains_entered{0};
  aio::add_exit_drain([] {
    // Drains run without the lock and while native threads may still enter.
    aio::PythonEntry entry;
    if (entry) ++drains_entered;
  });
  py::Ref obj = eval("object()");
  const Py_ssize_t base = Py_REFCNT(obj.get());
  auto held = [&] { return std::make_unique<aio::SharedRef>(py::Ref::borrow(obj.get())); };

  auto released = held();  // arms the guard
  EXPECT_EQ(Py_REFCNT(obj.get()), base + 1);
  drop_on_a_worker(std::move(released));
  EXPECT_EQ(Py_REFCNT(obj.get()), base);

  auto leaked = held();
  ASSERT_EQ(PyRun_SimpleString("import atexit\natexit._run_exitfuncs()\n"), 0);
  EXPECT_EQ(drains_entered, 1);
  EXPECT_TRUE(aio::exit_guard_closed());
  drop_on_a_worker(std::move(leaked));
  EXPECT_EQ(Py_REFCNT(obj.get()), base + 1);  // leaked on purpose: no thread entered Python
  Py_DECREF(obj.get());

  ASSERT_TRUE(aio::arm_exit_guard());
  EXPECT_FALSE(aio::exit_guard_closed());
  drop_on_a_worker(held());
  EXPECT_EQ(Py_REFCNT(obj.get()), base);
}

}  // namespace
