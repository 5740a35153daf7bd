// The `gandrel` extension module: class PyUMAP over the C++ UMAP model. Every method holds the
// interpreter lock from start to end, so calls never overlap.
#include <new>
#include <stdexcept>

#include "gandrel/matrix.h"
#include "gandrel/model_file.h"
#include "gandrel/umap.h"
#include "pyhelp/number_protocol.h"
#include "pyhelp/pyhelp.h"

namespace py = veltrane::py;
namespace gd = veltrane::gandrel;

namespace {

// Raised for failed assumptions inside a method. It derives from BaseException, so a handler for
// Exception does not swallow it; it is deliberately not a module attribute.
PyObject* g_internal_error = nullptr;
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

struct PyUMAPObject {
  PyObject_HEAD gd::UMAP* model;
};

PyObject* raise_error(const gd::Error& e) {
  switch (e.kind) {
    case gd::ErrorKind::Io:
      return py::raise(PyExc_OSError, e.message);
    case gd::ErrorKind::InvalidInput:
      return py::raise(PyExc_ValueError, e.message);
    case gd::ErrorKind::Interrupted:
      return nullptr;  // the exception of the pending signal is set already
    case gd::ErrorKind::Internal:
      break;
  }
  return py::raise(g_internal_error, e.message);
}

// Runs `body`, turning C++ exceptions into Python ones: none may cross into the interpreter.
template <typename F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return py::raise(g_internal_error, e.what());
  }
}

bool point_list_error(PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument 'x' must be a sequence of sequences of numbers, not %s",
               py::type_name(got).c_str());
  return false;
}

bool is_point_sequence(PyObject* o) { return !PyUnicode_Check(o) && PySequence_Check(o); }

// A point list: a non-str sequence of non-str sequences of numbers, each converted as float()
// converts through __float__ / __index__.
bool point_rows(PyObject* x, gd::RowList& out) {
  if (!is_point_sequence(x)) return point_list_error(x);
  py::Ref rows = py::Ref::steal(PySequence_Fast(x, "argument 'x' must be a sequence"));
  if (!rows) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  out.offsets.reserve(static_cast<size_t>(n) + 1);
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* item = PySequence_Fast_GET_ITEM(rows.get(), r);
    if (!is_point_sequence(item)) return point_list_error(item);
    py::Ref row = py::Ref::steal(PySequence_Fast(item, "argument 'x' must hold sequences"));
    if (!row) return false;
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(row.get());
    for (Py_ssize_t c = 0; c < m; ++c) {
      PyObject* v = PySequence_Fast_GET_ITEM(row.get(), c);
      double d;
      if (PyFloat_CheckExact(v)) {
        d = PyFloat_AS_DOUBLE(v);
      } else {
        d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
          PyErr_Clear();
          return point_list_error(v);
        }
      }
      out.values.push_back(d);
    }
    out.end_row();
  }
  return true;
}

PyObject* to_lists(const gd::Matrix& m) {
  py::Ref out = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.rows)));
  if (!out) return nullptr;
  for (size_t r = 0; r < m.rows; ++r) {
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(m.cols));
    if (!row) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(r), row);
    auto values = m.row(r);
    for (size_t c = 0; c < m.cols; ++c) {
      PyObject* f = PyFloat_FromDouble(values[c]);
      if (!f) return nullptr;
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), f);
    }
  }
  return out.release();
}

PyObject* wrap(PyTypeObject* type, gd::UMAP&& model) {
  py::Ref self = py::Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  reinterpret_cast<PyUMAPObject*>(self.get())->model = new gd::UMAP(std::move(model));
  return self.release();
}

PyObject* pyumap_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"n_neighbors", "n_components", "min_dist", "n_epochs", nullptr};
  PyObject *o_neighbors = nullptr, *o_components = nullptr, *o_min_dist = nullptr,
           *o_epochs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOO:PyUMAP", const_cast<char**>(kwlist),
                                   &o_neighbors, &o_components, &o_min_dist, &o_epochs))
    return nullptr;
  uint64_t n_neighbors = gd::UMAP::DEFAULT_N_NEIGHBORS;
  uint64_t n_components = gd::UMAP::DEFAULT_N_COMPONENTS;
  double min_dist = gd::UMAP::DEFAULT_MIN_DIST;
  uint64_t n_epochs = gd::UMAP::DEFAULT_N_EPOCHS;
  if (o_neighbors && !py::arg_index_uint64(o_neighbors, "n_neighbors", n_neighbors)) return nullptr;
  if (o_components && !py::arg_index_uint64(o_components, "n_components", n_components))
    return nullptr;
  if (o_min_dist && !py::arg_float_protocol(o_min_dist, "min_dist", min_dist)) return nullptr;
  if (o_epochs && !py::arg_index_uint64(o_epochs, "n_epochs", n_epochs)) return nullptr;
  return guarded(
      [&] { return wrap(type, gd::UMAP(n_neighbors, n_components, min_dist, n_epochs)); });
}

void pyumap_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyUMAPObject*>(self)->model;
  type->tp_free(self);
  Py_DECREF(type);
}

gd::UMAP& model_of(PyObject* self) { return *reinterpret_cast<PyUMAPObject*>(self)->model; }

PyObject* one_argument(PyObject* args, PyObject* kwds, const char* format, const char* name) {
  const char* kwlist[] = {name, nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), &value))
    return nullptr;
  return value;  // borrowed
}

PyObject* pyumap_fit_transform(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* x = one_argument(args, kwds, "O:fit_transform", "x");
  if (!x) return nullptr;
  return guarded([&]() -> PyObject* {
    gd::RowList rows;
    if (!point_rows(x, rows)) return nullptr;
    auto data = gd::padded_matrix(rows);
    if (!data) return raise_error(data.error());
    rows = {};
    // The lock is held throughout, so the signal handlers run here: a Ctrl-C (or any handler
    // that raises) ends a long fit between two epochs with its exception.
    auto embedding = model_of(self).fit_transform(*data, [] { return PyErr_CheckSignals() == 0; });
    if (!embedding) return raise_error(embedding.error());
    return to_lists(*embedding);
  });
}

PyObject* pyumap_transform(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* x = one_argument(args, kwds, "O:transform", "x");
  if (!x) return nullptr;
  return guarded([&]() -> PyObject* {
    gd::RowList rows;
    if (!point_rows(x, rows)) return nullptr;
    auto points = gd::exact_matrix(rows);
    if (!points) return raise_error(points.error());
    auto placed = model_of(self).transform(*points);
    if (!placed) return raise_error(placed.error());
    return to_lists(*placed);
  });
}

PyObject* pyumap_save(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* o_path = one_argument(args, kwds, "O:save", "path");
  if (!o_path) return nullptr;
  std::string path;
  if (!py::arg_str(o_path, "path", path)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto saved = gd::save(model_of(self), path);
    if (!saved) return raise_error(saved.error());
    return py::none();
  });
}

PyObject* pyumap_load(PyObject* type, PyObject* args, PyObject* kwds);

// Behind py::entry, so that what the argument reading allocates is contained too.
PyMethodDef pyumap_methods[] = {
    {"fit_transform", py::entry<pyumap_fit_transform>(), METH_VARARGS | METH_KEYWORDS,
     "fit_transform($self, x)\n--\n\n"},
    {"transform", py::entry<pyumap_transform>(), METH_VARARGS | METH_KEYWORDS,
     "transform($self, x)\n--\n\n"},
    {"save", py::entry<pyumap_save>(), METH_VARARGS | METH_KEYWORDS, "save($self, path)\n--\n\n"},
    {"load", py::entry<pyumap_load>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot pyumap_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pyumap_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pyumap_dealloc)},
    {Py_tp_methods, pyumap_methods},
    {Py_tp_doc, const_cast<char*>(
                    "PyUMAP(n_neighbors=15, n_components=2, min_dist=0.1, n_epochs=200)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec pyumap_spec = {"gandrel.PyUMAP", sizeof(PyUMAPObject), 0, Py_TPFLAGS_DEFAULT,
                           pyumap_slots};

PyTypeObject* g_pyumap_type = nullptr;

// A static method: the first argument is NULL, so the class comes from the module's global.
PyObject* pyumap_load(PyObject*, PyObject* args, PyObject* kwds) {
  PyObject* o_path = one_argument(args, kwds, "O:load", "path");
  if (!o_path) return nullptr;
  std::string path;
  if (!py::arg_str(o_path, "path", path)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto model = gd::load(path);
    if (!model) return raise_error(model.error());
    return wrap(g_pyumap_type, std::move(*model));
  });
}

PyModuleDef gandrel_module = {
    PyModuleDef_HEAD_INIT, "gandrel", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
  py::Ref module = py::Ref::steal(PyModule_Create(&gandrel_module));
  if (!module) return nullptr;
  g_internal_error = PyErr_NewExceptionWithDoc("gandrel.InternalError",
                                               "A failed assumption inside a gandrel method.",
                                               PyExc_BaseException, nullptr);
  if (!g_internal_error) return nullptr;
  PyObject* type = PyType_FromModuleAndSpec(module.get(), &pyumap_spec, nullptr);
  if (!type) return nullptr;
  g_pyumap_type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // the global keeps its own reference for load()
  if (!py::add_object(module.get(), "PyUMAP", type)) return nullptr;
  if (!py::add_object(module.get(), "__all__", Py_BuildValue("[s]", "PyUMAP"))) return nullptr;
  return module.release();
}

}  // namespace

// Single-phase initialisation: the module is made once and handed out again to later
// initialisations in the same interpreter. Its globals (the class, the internal-error class) are
// bound to that interpreter, so another interpreter of the process may not import it.
PyMODINIT_FUNC PyInit_gandrel() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (g_module) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "gandrel can be imported by only one interpreter per process");
      return nullptr;
    }
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = create_module();
  if (!module) return nullptr;
  g_module = module;
  g_interpreter = interpreter;
  Py_INCREF(g_module);  // kept for later initialisations
  return module;
}
