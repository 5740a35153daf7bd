// Python objects that own one C++ value: the layout, allocation, deallocation and read-only
// attribute getters of a sealed heap type (make_sealed_type) whose instances only native code
// creates. The value is immutable from Python: attributes are getters over its fields.
//
//   PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&py::native_dealloc<Rec>)},
//                          {Py_tp_getset, GETSET}, {0, nullptr}};
//   PyType_Spec type_spec = {"mod.Rec", py::native_basicsize<Rec>(), 0, Py_TPFLAGS_DEFAULT, slots};
//   PyGetSetDef GETSET[] = {{"name", py::field_getter<Rec, &Rec::name>, nullptr, nullptr, nullptr},
//                           ...};
#pragma once

#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "pyhelp/pyhelp.h"

namespace veltrane::py {

template <typename T>
struct Native {
  PyObject_HEAD T value;
};

template <typename T>
constexpr int native_basicsize() {
  return static_cast<int>(sizeof(Native<T>));
}

// The value of an instance of a native type over T (the caller knows the type).
template <typename T>
T& native_value(PyObject* self) {
  return reinterpret_cast<Native<T>*>(self)->value;
}

// Py_tp_dealloc of a native type over T (not garbage-collected: T holds no Python objects).
template <typename T>
void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  native_value<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// A new instance of `type` (a native type over T) holding `value`; nullptr with an exception
// set on failure.
template <typename T>
PyObject* native_new(PyObject* type, T value) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (!self) return nullptr;
  new (&native_value<T>(self)) T(std::move(value));
  return self;
}

// Python values of the field types a native record may hold (new references).
inline PyObject* to_python(const std::string& v) { return str(v); }
inline PyObject* to_python(const std::optional<std::string>& v) { return opt_str(v); }
inline PyObject* to_python(int64_t v) { return int64(v); }
inline PyObject* to_python(const std::optional<int64_t>& v) { return opt_int64(v); }
inline PyObject* to_python(bool v) { return boolean(v); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

// A getter (PyGetSetDef::get) for field `Field` of T; with no setter the attribute is read-only
// and assigning it raises AttributeError.
template <typename T, auto Field>
PyObject* field_getter(PyObject* self, void*) {
  return to_python(native_value<T>(self).*Field);
}

}  // namespace veltrane::py
