// Activity metadata from Python: only dict (str keys), list, tuple, str, int, float, bool and
// None, at any depth. Sets, other mappings and other sequences are refused rather than guessed
// at, so what the service submits is exactly what the upload and the row carry.
#include <algorithm>

#include "activity/compact_json.h"
#include "base/thread_slot.h"
#include "py_metadata.h"
#include "py_records.h"

namespace ondrix::python {
namespace {

// A buffer each thread keeps (a thread that has none to give writes into one of the call's own).
veltrane::base::ThreadSlot<std::string> g_scratch;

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

namespace ondrix::python {

using activity::MetadataText;
using quennet::ingest::FlatRow;

// Writes the text read_metadata's tree would have, in the same walk checking what read_metadata
// checks. Object members go in byte order of their keys, as the tree keeps them.
class PyMetadataWriter {
 public:
  PyMetadataWriter(std::string& out, WrittenMetadata& w) : out_(out), w_(w) {}

  void start(PyObject* root) {
    w_.text.spans.reserve(16);
    w_.source.indexed_.reserve(3);
    w_.source.root_ = root;
  }

  bool value(PyObject* o, std::size_t depth, bool* exact) {
    if (depth > MAX_DEPTH) return false;
    if (o == Py_None) {
      out_ += "null";
    } else if (PyBool_Check(o)) {
      out_ += o == Py_True ? "true" : "false";
    } else if (PyLong_Check(o)) {
      auto n = int_json(o);
      if (!n) return false;
      if (n->is_number_unsigned()) {
        activity::append_json_number(out_, n->get<std::uint64_t>());
      } else {
        activity::append_json_number(out_, n->get<std::int64_t>());
      }
    } else if (PyFloat_Check(o)) {
      activity::append_json_number(out_, PyFloat_AS_DOUBLE(o), exact);
    } else if (PyUnicode_Check(o)) {
      std::string_view text;
      if (!utf8(o, text)) return false;
      activity::append_json_text(out_, text, exact);
    } else if (PyDict_Check(o)) {
      return dict(o, depth, exact, Level::Inner);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
      PyObject** items = PySequence_Fast_ITEMS(o);
      out_ += '[';
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) out_ += ',';
        if (!value(items[i], depth + 1, exact)) return false;
      }
      out_ += ']';
    } else {
      return false;
    }
    return true;
  }

  enum class Level : std::uint8_t { Top, Params, Inner };

  bool dict(PyObject* o, std::size_t depth, bool* exact, Level level) {
    if (depth > MAX_DEPTH) return false;
    PyMetadataSource::Members members;
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(o, &pos, &key, &item)) {
      std::string_view name;
      if (!PyUnicode_Check(key) || !utf8(key, name)) return false;
      members.emplace_back(name, item);
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    bool first = true;
    for (const auto& [name, item] : members) {
      activity::append_json_key(out_, name, !first, exact);
      first = false;
      const std::size_t begin = out_.size();
      bool member_exact = true;
      const bool params = level == Level::Top && PyDict_Check(item) &&
                          (name == "prompt_params" || name == "system_prompt_params");
      if (!(params ? dict(item, depth + 1, &member_exact, Level::Params)
                   : value(item, depth + 1, &member_exact)))
        return false;
      if (exact && !member_exact) *exact = false;
      if (level == Level::Inner ||
          !(PyDict_Check(item) || PyList_Check(item) || PyTuple_Check(item)))
        continue;
      w_.text.spans.push_back({item, begin, out_.size(), member_exact});
    }
    out_ += '}';
    if (level != Level::Inner) w_.source.indexed_.emplace_back(o, std::move(members));
    return true;
  }

 private:
  static bool utf8(PyObject* o, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (!u) {
      PyErr_Clear();  // read_metadata, taken instead, meets and reports it again
      return false;
    }
    out = std::string_view(u, static_cast<std::size_t>(n));
    return true;
  }

  std::string& out_;
  WrittenMetadata& w_;
};

std::optional<WrittenMetadata> write_metadata_from_py(PyObject* o) {
  if (!PyDict_Check(o)) return std::nullopt;
  // Written into a buffer the thread keeps, then copied once into a recycled block.
  veltrane::base::ThreadOrLocal<std::string> kept(g_scratch);
  std::string& scratch = *kept;
  scratch.clear();
  std::optional<WrittenMetadata> w(std::in_place);
  PyMetadataWriter writer(scratch, *w);
  writer.start(o);
  if (!writer.dict(o, 0, nullptr, PyMetadataWriter::Level::Top)) return std::nullopt;
  w->text.json.assign(scratch);
  w->text.row_bytes += scratch.size();
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  return w;
}

PyMetadataSource::Node PyMetadataSource::member(Node object, std::string_view key) const {
  for (const auto& [dict, members] : indexed_) {
    if (dict != object) continue;
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    return it != members.end() && it->first == key ? it->second : nullptr;
  }
  return nullptr;  // the row looks only into the dicts written as indexed
}

void PyMetadataSource::members(Node object, EachMember each, void* context) const {
  for (const auto& [dict, members] : indexed_) {
    if (dict != object) continue;
    for (const auto& [key, value] : members) each(context, key, value);
    return;
  }
}

PyMetadataSource::Kind PyMetadataSource::kind(Node v) const {
  auto* o = static_cast<PyObject*>(const_cast<void*>(v));
  if (o == Py_None) return Kind::Null;
  if (PyDict_Check(o)) return Kind::Object;
  if (PyList_Check(o) || PyTuple_Check(o)) return Kind::Array;
  return Kind::Scalar;
}

void PyMetadataSource::add_scalar(FlatRow& row, std::string_view column, Node v) const {
  auto* o = static_cast<PyObject*>(const_cast<void*>(v));
  // The writer has read every one of these once already, so none can fail here.
  if (PyBool_Check(o)) return row.add_bool(column, o == Py_True);
  if (PyFloat_Check(o)) return row.add_float(column, PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (u) row.add_text(column, std::string_view(u, static_cast<std::size_t>(n)));
    return;
  }
  if (PyLong_Check(o)) {
    if (auto n = int_json(o)) row.add(column, *n);
  }
}

Json PyMetadataSource::to_json(Node v) const {
  auto j = read_metadata(static_cast<PyObject*>(const_cast<void*>(v)));
  return j ? std::move(*j) : Json();
}

}  // namespace ondrix::python
