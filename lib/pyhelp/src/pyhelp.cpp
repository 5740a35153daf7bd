/*
 * Binds and converts the arguments of native functions called from Python, builds their results,
 * and carries errors between C++ and the Python error indicator. parse_args first fills one slot
 * per parameter with a borrowed pointer; the arg_ converters then check a slot and write a native
 * value, or return false with an error set and the output unchanged. The raise functions return
 * false or nullptr so that a caller can return their result directly. The work goes through the
 * Python C API, so the calling thread must hold the interpreter lock.
 */
#include "pyhelp/pyhelp.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace veltrane::py {

namespace {

// UTF-8 of a str, or nullptr with the exception cleared (surrogates in a name, say).
const char* utf8_or_null(PyObject* s) {
  // The bytes are cached inside the str object, so the pointer is valid only while that object
  // lives.
  const char* p = PyUnicode_AsUTF8(s);
  if (!p) PyErr_Clear();
  return p;
}

}  // namespace

std::string type_name(PyObject* o) {
  if (!o) return "NULL";
  return Py_TYPE(o)->tp_name ? Py_TYPE(o)->tp_name : "object";
}

bool raise_arg_type(const char* param, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", param, expected,
               type_name(got).c_str());
  return false;
}

PyObject* str(std::string_view utf8) {
  // Malformed UTF-8 becomes U+FFFD instead of a decode error, so an error message with stray bytes
  // still reaches Python.
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(str(message));
  // If the text could not be built, the error from that attempt stays set, so an exception is
  // pending either way.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_arg_value(std::string_view param, std::string_view why) {
  std::string text = "Invalid ";
  text.append(param).append(": ").append(why);
  return raise(PyExc_ValueError, text);
}

bool arg_str(PyObject* o, const char* param, std::string& out) {
  if (!o || !PyUnicode_Check(o)) return raise_arg_type(param, "str", o);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) {
    // A lone surrogate: the codec's error says where, and its reason names the parameter.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
      PyErr_Fetch(&type, &exc, &tb);
      // The fetched value may not be an exception instance yet, and setting the reason needs one.
      PyErr_NormalizeException(&type, &exc, &tb);
      const std::string reason = std::string("surrogates not allowed in argument '") + param + "'";
      if (exc && PyUnicodeEncodeError_SetReason(exc, reason.c_str()) < 0) PyErr_Clear();
      // Takes back the three references handed out by the fetch, so none is released here.
      PyErr_Restore(type, exc, tb);
    }
    return false;
  }
  out.assign(p, static_cast<size_t>(n));
  return true;
}

bool arg_opt_str(PyObject* o, const char* param, std::optional<std::string>& out) {
  // parse_args leaves null for an omitted parameter, which counts the same as None.
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  if (!PyUnicode_Check(o)) return raise_arg_type(param, "str or None", o);
  std::string s;
  if (!arg_str(o, param, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_bool(PyObject* o, const char* param, bool& out) {
  if (!o || !PyBool_Check(o)) return raise_arg_type(param, "bool", o);
  out = (o == Py_True);
  return true;
}

bool arg_int64(PyObject* o, const char* param, int64_t& out) {
  // bool is a subclass of int, so without the explicit refusal True would pass as 1.
  if (!o || !PyLong_Check(o) || PyBool_Check(o)) return raise_arg_type(param, "int", o);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // Overflow is reported through the flag with no exception set, so 2**63 gets its error here.
  // Below, a result of -1 is a failure only if an error is pending.
  if (overflow) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", param);
    return false;
  }
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool arg_uint64(PyObject* o, const char* param, uint64_t& out) {
  if (!o || !PyLong_Check(o) || PyBool_Check(o)) return raise_arg_type(param, "int", o);
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative ints land here too: -1 fails the conversion, and its error is replaced by the one
    // that names the parameter.
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s' is out of range", param);
    return false;
  }
  out = v;
  return true;
}

bool arg_double(PyObject* o, const char* param, double& out) {
  if (!o || PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o)))
    return raise_arg_type(param, "float", o);
  // An int too large for a double, such as 10**400, fails here and keeps Python's own
  // OverflowError.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

PyObject* opt_str(const std::optional<std::string>& v) { return v ? str(*v) : none(); }

PyObject* none() { Py_RETURN_NONE; }

PyObject* boolean(bool v) { return PyBool_FromLong(v ? 1 : 0); }

PyObject* int64(int64_t v) { return PyLong_FromLongLong(v); }

PyObject* opt_int64(const std::optional<int64_t>& v) { return v ? int64(*v) : none(); }

bool parse_args(const char* fname, PyObject* args, PyObject* kwargs,
                std::span<const char* const> names, size_t required, std::span<PyObject*> out) {
  const size_t n = names.size();
  // A null slot marks a parameter as not bound, which the duplicate and required checks below rely
  // on.
  for (PyObject*& o : out) o = nullptr;
  if (out.size() != n) {
    PyErr_Format(PyExc_SystemError, "%s(): parameter table and output differ in size", fname);
    return false;
  }
  const Py_ssize_t npos = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(npos) > n) {
    if (n == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, npos);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, n,
                   n == 1 ? "" : "s", npos);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      // A keyword with no UTF-8 form gives null, which skips the search and is reported as
      // unexpected.
      const char* k = utf8_or_null(key);
      size_t index = n;
      for (size_t i = 0; k && i < n; ++i) {
        if (std::strcmp(k, names[i]) == 0) index = i;
      }
      if (index == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      // With names (a, b), one positional argument and the keyword a, slot 0 is already filled, so
      // the call is refused and the message says position 1.
      if (out[index]) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                     fname, names[index], index + 1);
        return false;
      }
      out[index] = value;
    }
  }
  for (size_t i = 0; i < required && i < n; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool add_object(PyObject* module, const char* name, PyObject* value) {
  // Null means that creating the value failed; its error stays pending, so a creating call can be
  // passed in directly.
  if (!value) return false;
  // The module takes over the reference only on success, so a failure has to release it here. The
  // caller gives up its reference in both cases.
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

PyObject* make_sealed_type(PyObject* module, PyType_Spec* type_spec) {
  // With this flag CPython leaves tp_new empty, so calling the class raises "cannot create
  // '<name>' instances", and object.__new__(cls) refuses the type as unsafe: an instance whose
  // native value was never built cannot be made from Python.
  type_spec->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyObject* type = PyType_FromModuleAndSpec(module, type_spec, nullptr);
  if (!type) return nullptr;
  reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
  return type;
}

PyObject* raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this must be called from inside a catch block; with
    // none in flight the program terminates. The memory handlers come before std::exception
    // because both types derive from it and would otherwise turn into RuntimeError.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();  // a size past what can be allocated
  } catch (const std::exception& e) {
    return raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
    return nullptr;
  }
}

std::string fetch_error_text() {
  PyObject *ptype = nullptr, *pvalue = nullptr, *ptb = nullptr;
  PyErr_Fetch(&ptype, &pvalue, &ptb);
  // Empty text means no error was pending. A real error never gives an empty string, since
  // exception_text adds at least the colon.
  if (!ptype) return {};
  PyErr_NormalizeException(&ptype, &pvalue, &ptb);
  Ref t_ref = Ref::steal(ptype), tb_ref = Ref::steal(ptb);
  Ref e = Ref::steal(pvalue);
  return exception_text(e ? e.get() : ptype);
}

// Builds the type name, a colon and the message, with the module in front unless it is builtins:
// "ValueError: bad" but "probe.Broken: it broke". A failed lookup is cleared and its part is left
// out or, for the type name, replaced by type_name.
std::string exception_text(PyObject* exc) {
  std::string out;
  PyTypeObject* t = Py_TYPE(exc);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) PyErr_Clear();
  Ref qual = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__qualname__"));
  if (!qual) PyErr_Clear();
  if (module && PyUnicode_Check(module.get())) {
    const char* m = utf8_or_null(module.get());
    if (m && *m && std::strcmp(m, "builtins") != 0) out = std::string(m) + ".";
  }
  const char* q = (qual && PyUnicode_Check(qual.get())) ? utf8_or_null(qual.get()) : nullptr;
  out += q ? std::string(q) : type_name(exc);
  // str() can run Python code that raises; the error is then cleared and nothing follows the
  // colon.
  Ref text = Ref::steal(PyObject_Str(exc));
  out += ": ";
  if (text && PyUnicode_Check(text.get())) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n))
      out.append(p, n);
    else
      PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  return out;
}

}  // namespace veltrane::py
