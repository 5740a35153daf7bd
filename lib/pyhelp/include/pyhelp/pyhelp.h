// The one small helper every extension module of ours uses over the CPython C API: owned
// references, the interpreter lock, argument conversion that names the parameter, and errors.
// Functions that fail set a Python exception and return false / nullptr, as the C API does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tasks/memory_reserve.h"

namespace veltrane::py {

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Holds the interpreter lock for a scope, from any thread.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope (blocking work in a call from Python).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The type name Python shows for an object ("int", "NoneType").
std::string type_name(PyObject* o);

// Sets TypeError "argument '<param>' must be <expected>, not <type>" and returns false.
bool raise_arg_type(const char* param, const char* expected, PyObject* got);

// Sets ValueError "Invalid <param>: <why>" for a value of the right type that the function cannot
// take, and returns nullptr.
PyObject* raise_arg_value(std::string_view param, std::string_view why);

// Sets exception `type` with a UTF-8 message (invalid UTF-8 is replaced) and returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

// Binds a call's arguments (METH_VARARGS | METH_KEYWORDS) to the parameters `names` the way a
// Python function does: by position or by keyword, the first `required` of them mandatory, at
// most one value each. `out` (as long as `names`) receives borrowed references; parameters left
// unfilled are nullptr. Errors are TypeErrors that name the function and, where there is one,
// the parameter ("f() missing required argument 'x' (pos 1)").
bool parse_args(const char* fname, PyObject* args, PyObject* kwargs,
                std::span<const char* const> names, size_t required, std::span<PyObject*> out);

// Conversions that name the parameter in their TypeError. A str that UTF-8 cannot carry (a lone
// surrogate) raises UnicodeEncodeError whose reason names the parameter.
bool arg_str(PyObject* o, const char* param, std::string& out);
bool arg_opt_str(PyObject* o, const char* param,
                 std::optional<std::string>& out);             // None -> nullopt
bool arg_bool(PyObject* o, const char* param, bool& out);      // bool only, not any truthy object
bool arg_int64(PyObject* o, const char* param, int64_t& out);  // int only, not bool or float
bool arg_uint64(PyObject* o, const char* param, uint64_t& out);
bool arg_double(PyObject* o, const char* param, double& out);  // float or int

// New references from C++ values; nullptr with an exception set on failure.
PyObject* str(std::string_view utf8);                    // invalid UTF-8 replaced by U+FFFD
PyObject* opt_str(const std::optional<std::string>& v);  // nullopt -> None
PyObject* none();
PyObject* boolean(bool v);
PyObject* int64(int64_t v);
PyObject* opt_int64(const std::optional<int64_t>& v);  // nullopt -> None

// Adds `value` (a new reference, consumed even on failure) to `module` under `name`.
bool add_object(PyObject* module, const char* name, PyObject* value);

// Creates a heap type that Python code cannot instantiate, from its type description: calling the
// class, or object.__new__(cls), raises TypeError. Instances come only from native code (tp_alloc).
PyObject* make_sealed_type(PyObject* module, PyType_Spec* type_spec);

// Inside a catch block: raises what the C++ exception being handled means for Python, and returns
// nullptr. Memory that ran out (std::bad_alloc, std::length_error) is MemoryError, raised without
// allocating; anything else is RuntimeError with the exception's text.
PyObject* raise_current_exception() noexcept;

// Runs `body` (returning a new reference, or nullptr with an exception set) so that no C++
// exception leaves it: one that does becomes the Python exception above.
template <typename F>
PyObject* contain(F&& body) noexcept {
  tasks::keep_memory_reserve();  // what unwinds from a call that ran out of memory needs room
  try {
    return body();
  } catch (...) {
    return raise_current_exception();
  }
}

namespace detail {
template <PyObject* (*F)(PyObject*)>
PyObject* contained(PyObject* self) noexcept {
  return contain([&] { return F(self); });
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* contained(PyObject* self, PyObject* arg) noexcept {
  return contain([&] { return F(self, arg); });
}
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* contained(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return contain([&] { return F(self, args, kwargs); });
}
}  // namespace detail

// What a method table holds for a module function: `F` behind contain, so that every entry from
// Python has the catch at its edge (an allocation can fail anywhere below it). For METH_NOARGS,
// METH_O and METH_VARARGS | METH_KEYWORDS functions alike, and for a type's one-object slots
// (tp_repr, tp_str).
template <PyObject* (*F)(PyObject*)>
reprfunc entry() {
  return &detail::contained<F>;
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyCFunction entry() {
  return &detail::contained<F>;
}
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction entry() {
  PyCFunctionWithKeywords f = &detail::contained<F>;
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The current exception as "qualified.TypeName: str(exc)", clearing it. Empty if none is set.
std::string fetch_error_text();
// The same text for an exception object; a failure while making it is cleared.
std::string exception_text(PyObject* exc);

}  // namespace veltrane::py
