/*
 * Converts Python arguments to native numbers through the number protocol, so objects that define
 * __index__ or __float__ are accepted as well as plain int and float. On failure a function
 * returns false with a Python error set and leaves its output untouched.
 */
#include "pyhelp/number_protocol.h"

namespace veltrane::py {

bool arg_index_uint64(PyObject* o, const char* param, uint64_t& out) {
  if (!o || !PyIndex_Check(o)) return raise_arg_type(param, "int", o);
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is also the valid value 2**64 - 1, so only a pending error marks a
  // failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", param);
    return false;
  }
  out = v;
  return true;
}

bool arg_float_protocol(PyObject* o, const char* param, double& out) {
  if (!o) return raise_arg_type(param, "float", o);
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !(nb && (nb->nb_float || nb->nb_index)))
    return raise_arg_type(param, "float", o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace veltrane::py
