// Activity metadata from Python: only dict (str keys), list, tuple, str, int, float, bool and
// None, at any depth. Sets, other mappings and other sequences are refused rather than guessed
// at, so what the service submits is exactly what the upload and the row carry.
#include "py_records.h"

namespace ondrix::python {
namespace {

// The same bound as request records: deep enough for any real record, shallow enough that
// converting, copying and freeing never run out of stack.
constexpr std::size_t MAX_DEPTH = 128;

class MetadataReader {
 public:
  // On false, error() says why.
  bool read(PyObject* o, Json& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("value nested too deeply");
    if (o == Py_None) {
      out = nullptr;
    } else if (PyBool_Check(o)) {
      out = o == Py_True;
    } else if (PyLong_Check(o)) {
      auto n = int_json(o);
      if (!n) return fail(std::move(n.error()));
      out = std::move(*n);
    } else if (PyFloat_Check(o)) {
      out = PyFloat_AS_DOUBLE(o);
    } else if (PyUnicode_Check(o)) {
      std::string_view text;
      if (!read_text(o, text)) return false;
      out = std::string(text);
    } else if (PyDict_Check(o)) {
      return read_dict(o, out, depth);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      // Converting an element runs no Python code, so the container cannot change meanwhile.
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      PyObject** items = PySequence_Fast_ITEMS(o);
      out = Json::array();
      auto& array = out.get_ref<Json::array_t&>();
      array.resize(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!read(items[i], array[static_cast<std::size_t>(i)], depth + 1)) return false;
    } else {
      return fail("unsupported type " + veltrane::py::type_name(o));
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  bool read_text(PyObject* o, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (!u) return fail(take_python_error());
    out = std::string_view(u, static_cast<std::size_t>(n));
    return true;
  }

  bool read_dict(PyObject* o, Json& out, std::size_t depth) {
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return fail("dict keys must have type str");
      std::string_view name;
      if (!read_text(key, name)) return false;
      if (!read(value, object[std::string(name)], depth + 1)) return false;
    }
    return true;
  }

  std::string error_;
};

}  // namespace

std::expected<Json, ReadError> read_metadata(PyObject* o) {
  MetadataReader reader;
  Json out;
  if (!reader.read(o, out, 0)) return std::unexpected(reader.error());
  return out;
}

}  // namespace ondrix::python
