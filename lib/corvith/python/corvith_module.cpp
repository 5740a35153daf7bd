// The corvith module: the table-schema registry for the application service. A thin shell over
// the C++ registry; it keeps no Python objects between calls.
#include <exception>

#include "corvith/registry.h"
#include "pyhelp/pyhelp.h"
#include "utf8/utf8.h"

namespace {

namespace corvith = veltrane::corvith;
namespace py = veltrane::py;

// The one argument of the lookups, by position or as the keyword table_key, a str.
bool parse_table_key(const char* fname, PyObject* args, PyObject* kwargs, std::string& key) {
  static const char* kwlist[] = {"table_key", nullptr};
  PyObject* obj = nullptr;
  // With "O:schema_hash" the text after the colon is the function name Python puts in its own
  // argument errors. "O" accepts an object of any type, which leaves the type check and its
  // message to the code below.
  std::string format = std::string("O:") + fname;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &obj))
    return false;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'table_key' must be str, not %s", fname,
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) {
    // A str with lone surrogates has no UTF-8 form, so it names no table either; it gets the
    // same error as any other unknown key, with the key as given.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    // The encode error must be cleared before further Python API calls, which may not run with an
    // exception pending.
    PyErr_Clear();
    // Quoted as the registry quotes a key: its first characters only.
    const auto quoted = static_cast<Py_ssize_t>(veltrane::utf8::QUOTED_CHARACTERS);
    // Both the length and the substring count code points, not bytes, so the dots appear exactly
    // when something was left out. A key of exactly the quoted length gets none.
    const bool cut = PyUnicode_GetLength(obj) > quoted;
    py::Ref head = py::Ref::steal(PyUnicode_Substring(obj, 0, quoted));
    if (!head) return false;
    // %U takes the str object itself, so lone surrogates reach the message without the UTF-8
    // encoding that has just failed.
    PyErr_Format(PyExc_ValueError, "schema table missing: %U%s", head.get(), cut ? "..." : "");
    return false;
  }
  // Copying by length keeps embedded NUL characters, so "logs.cloud\0x" stays a different key from
  // "logs.cloud". The buffer belongs to obj, hence the copy.
  key.assign(p, static_cast<std::size_t>(n));
  return true;
}

// Runs a registry lookup, turning its errors into Python exceptions.
template <typename F>
PyObject* lookup(const char* fname, PyObject* args, PyObject* kwargs, F&& convert) {
  std::string key;
  if (!parse_table_key(fname, args, kwargs, key)) return nullptr;
  // C++ exceptions must not unwind through the interpreter's C frames, so a failure to build the
  // registry becomes a RuntimeError. An unknown key does not arrive as an exception: convert sees
  // it in the returned std::expected and raises ValueError itself.
  try {
    return convert(key);
  } catch (const corvith::SchemaInitFailed& e) {
    return py::raise(PyExc_RuntimeError, e.what());
  } catch (const std::exception& e) {
    return py::raise(PyExc_RuntimeError, e.what());
  }
}

PyObject* table_defs(PyObject*, PyObject*) {
  auto defs = corvith::table_defs();
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [ns, table, key] : defs) {
    py::Ref item = py::Ref::steal(Py_BuildValue(
        "(s#s#s#)", ns.data(), static_cast<Py_ssize_t>(ns.size()), table.data(),
        static_cast<Py_ssize_t>(table.size()), key.data(), static_cast<Py_ssize_t>(key.size())));
    // PyList_Append takes its own reference, so item still has to release the one it holds. On
    // failure the Python error is already set and the partly filled list is dropped.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* table_keys(PyObject*, PyObject*) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& key : corvith::table_keys()) {
    py::Ref item = py::Ref::steal(py::str(key));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* schema_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return lookup("schema_bytes", args, kwargs, [](const std::string& key) -> PyObject* {
    auto bytes = corvith::schema_bytes(key);
    if (!bytes) return py::raise(PyExc_ValueError, bytes.error().text());
    // The bytes object gets its own copy, so the vector may go away when the lambda returns.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                     static_cast<Py_ssize_t>(bytes->size()));
  });
}

PyObject* schema_hash(PyObject*, PyObject* args, PyObject* kwargs) {
  return lookup("schema_hash", args, kwargs, [](const std::string& key) -> PyObject* {
    auto hash = corvith::schema_hash(key);
    if (!hash) return py::raise(PyExc_ValueError, hash.error().text());
    return py::str(*hash);
  });
}

// The "name(arguments)\n--\n\n" form of the docstrings is what CPython parses into
// __text_signature__, which inspect.signature reads. The null entry at the end stops the loop in
// make_module.
PyMethodDef METHODS[] = {
    {"table_defs", py::entry<table_defs>(), METH_NOARGS, "table_defs()\n--\n\n"},
    {"table_keys", py::entry<table_keys>(), METH_NOARGS, "table_keys()\n--\n\n"},
    {"schema_bytes", py::entry<schema_bytes>(), METH_VARARGS | METH_KEYWORDS,
     "schema_bytes(table_key)\n--\n\n"},
    {"schema_hash", py::entry<schema_hash>(), METH_VARARGS | METH_KEYWORDS,
     "schema_hash(table_key)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The method table is left null because make_module adds the functions itself, which also puts
// their names in __all__. The size -1 says that the module keeps its state in globals.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "corvith", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// Sets module.name = value (consumed) and appends name to __all__.
bool export_attr(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  // Callers pass the result of a creating call straight in; null means that it failed with its
  // Python error already set.
  if (!value) return false;
  if (!py::add_object(module, name, value)) return false;
  py::Ref n = py::Ref::steal(PyUnicode_FromString(name));
  return n && PyList_Append(all, n.get()) == 0;
}

PyObject* make_module() {
  py::Ref module = py::Ref::steal(PyModule_Create(&MODULE));
  if (!module) return nullptr;
  py::Ref all = py::Ref::steal(PyList_New(0));
  // The module takes its own reference to this same list, so the names appended to it later show
  // up in __all__.
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  struct Constant {
    const char* name;
    std::string_view value;
  };
  const Constant constants[] = {
      {"AGENT_ACTIVITIES_TABLE", corvith::AGENT_ACTIVITIES_TABLE},
      {"LOGS_CLIENTS_TABLE", corvith::LOGS_CLIENTS_TABLE},
      {"LOGS_CLOUD_TABLE", corvith::LOGS_CLOUD_TABLE},
  };
  for (const auto& c : constants) {
    if (!export_attr(module.get(), all.get(), c.name, py::str(c.value))) return nullptr;
  }
  PyObject* module_name = PyModule_GetNameObject(module.get());
  // Holds the name until the functions are made; each of them takes its own reference and reports
  // it as __module__.
  py::Ref name_ref = py::Ref::steal(module_name);
  if (!module_name) return nullptr;
  // A function object keeps the pointer m rather than a copy of the entry, so METHODS must have
  // static storage.
  for (PyMethodDef* m = METHODS; m->ml_name; ++m) {
    if (!export_attr(module.get(), all.get(), m->ml_name,
                     PyCFunction_NewEx(m, nullptr, module_name)))
      return nullptr;
  }
  return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_corvith() { return py::contain(make_module); }
