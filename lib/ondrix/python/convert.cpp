// Writing batch results as Python dictionaries: fixed key order, and per key either None or
// left out when the value is absent.
#include "ondrix/errors.h"
#include "py_records.h"

namespace ondrix::python {
namespace {

using veltrane::py::Ref;

// A dict under construction; the first failure sticks and the result is then nullptr.
class Dict {
 public:
  // If the dict cannot be created, d_ is null from the start and later set() calls do nothing but
  // release their value.
  Dict() : d_(Ref::steal(PyDict_New())) {}
  // Consumes `v` (a new reference).
  Dict& set(const char* key, PyObject* v) {
    // Ownership is taken before the check, so the value is released even after an earlier failure.
    // PyDict_SetItemString adds its own reference, which is why ours must still be dropped.
    Ref value = Ref::steal(v);
    if (!d_) return *this;
    // A null value means its maker failed. Dropping the dict here makes release() return nullptr
    // at the end of the chain, while the Python exception stays set for the caller.
    if (!value || PyDict_SetItemString(d_.get(), key, value.get()) < 0) d_ = Ref();
    return *this;
  }
  // Keeps the key in the dict with None when the value is absent, so Python code can index it
  // without testing for it first.
  template <class T, class F>
  Dict& opt_none(const char* key, const std::optional<T>& v, F make) {
    return set(key, v ? make(*v) : veltrane::py::none());
  }
  // Leaves the key out when the value is absent. A value that is present but cannot be converted
  // still fails the whole dict through set().
  template <class T, class F>
  Dict& opt_omit(const char* key, const std::optional<T>& v, F make) {
    if (v) set(key, make(*v));
    return *this;
  }
  // Passes the reference to the caller, or nullptr if any step failed.
  PyObject* release() { return d_.release(); }

 private:
  Ref d_;
};

PyObject* py_str(const std::string& s) { return veltrane::py::str(s); }
PyObject* py_u32(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* py_float(double v) { return PyFloat_FromDouble(v); }
PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

// Builds a list from items that `make` turns into new references. If one item fails, the whole
// list is given up and nullptr returned; the partly filled list can be freed because Python
// accepts empty slots there.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference, so the item must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The three cache counts are None when absent, which keeps "not reported" apart from 0. Any
// billing mode other than credits is written as "custom_keys".
PyObject* usage_to_py(const Usage& u) {
  return Dict()
      .set("model", py_str(u.model))
      .set("in_tokens", py_u32(u.in_tokens))
      .set("out_tokens", py_u32(u.out_tokens))
      .set("price", py_float(u.price))
      .opt_none("cache_5m", u.cache_5m, py_u32)
      .opt_none("cache_1h", u.cache_1h, py_u32)
      .opt_none("cache_read", u.cache_read, py_u32)
      .set("credits", py_float(u.credits))
      .set("billing_mode",
           veltrane::py::str(u.billing_mode == BillingMode::credits ? "credits" : "custom_keys"))
      .release();
}

// An absent thought_signature is left out here, whereas completion_to_py writes it as None.
// Changing one to match the other would alter the keys Python code sees.
PyObject* message_to_py(const ChatMessage& m) {
  return Dict()
      .set("role", veltrane::py::str(role_name(m.role)))
      .set("prompt_key", veltrane::py::str(prompts::key_camel_name(m.prompt_key)))
      .set("prompt_params", json_to_py(m.prompt_params.value()))
      .opt_omit("thinking", m.thinking, py_str)
      .opt_omit("thought_signature", m.thought_signature, py_str)
      .release();
}

// An absent chat history becomes None, while one that is present but empty becomes an empty list.
PyObject* completion_to_py(const Completion& c) {
  return Dict()
      .set("output", py_str(c.output))
      .set("timestamp", py_float(c.timestamp))
      .set("model", py_str(c.model))
      .set("duration_ns", PyLong_FromLongLong(c.duration_ns))
      .set("usage", usage_to_py(c.usage))
      .opt_none("chat_history", c.chat_history,
                [](const std::vector<ChatMessage>& h) { return list_of(h, message_to_py); })
      .opt_none("thinking_trace", c.thinking_trace, py_str)
      .opt_none("thought_signature", c.thought_signature, py_str)
      .set("inference_id", py_str(c.inference_id))
      .release();
}

PyObject* error_to_py(const LlmError& e) {
  return Dict()
      .opt_none("provider", e.provider,
                [](std::uint8_t p) { return veltrane::py::str(provider_py_name(p)); })
      .opt_omit("model", e.model, py_str)
      .set("error_type", py_str(e.error_type))
      .opt_omit("error_message", e.error_message, py_str)
      .opt_omit("user_message", e.user_message, py_str)
      .opt_none("status_code", e.status_code, [](std::uint16_t s) { return PyLong_FromLong(s); })
      .set("attempts", py_u32(e.attempts))
      .release();
}

// Of the optional fields only dataset_id is written as None when absent; the others are left out.
PyObject* activity_to_py(const ActivityData& a) {
  return Dict()
      .set("activity_id", py_str(a.activity_id))
      .set("activity_type", py_str(a.activity_type))
      .opt_omit("parent_activity_id", a.parent_activity_id, py_str)
      .set("started_at", py_float(a.started_at))
      .opt_omit("completed_at", a.completed_at, py_float)
      .opt_omit("duration_ns", a.duration_ns, [](std::int64_t v) { return PyLong_FromLongLong(v); })
      .set("credits", py_float(a.credits))
      .opt_none("dataset_id", a.dataset_id, py_str)
      .opt_omit("model", a.model, py_str)
      .opt_omit("provider", a.provider, py_str)
      .opt_omit("agent_driver", a.agent_driver, py_str)
      .opt_omit("is_error", a.is_error, py_bool)
      .opt_omit("error_type", a.error_type, py_str)
      .opt_omit("prompt_key", a.prompt_key, py_str)
      .opt_omit("query", a.query, py_str)
      .opt_omit("metadata", a.metadata, json_to_py)
      .release();
}

// The errors key holds a list even when there are none, so a caller can loop over it without a
// check.
PyObject* response_to_py(const LlmResponse& r) {
  return Dict()
      .set("is_error", py_bool(r.is_error))
      .set("errors", list_of(r.errors, error_to_py))
      .opt_none("completion", r.completion, completion_to_py)
      .opt_omit("activity_data", r.activity_data, activity_to_py)
      .release();
}

// A response that cannot be converted (memory running out for its text) fails alone: in its
// place an error entry that names the cause, so the batch's other responses still arrive. Its
// activity record goes with it when that converts, since the call may have been charged.
PyObject* response_or_error_entry(const LlmResponse& r) {
  if (PyObject* o = response_to_py(r)) return o;
  // The cause is read before anything else is converted, because it becomes part of the message in
  // the replacement entry.
  std::string cause = veltrane::py::fetch_error_text();
  LlmResponse entry;
  entry.is_error = true;
  entry.errors = {error::make_error(std::nullopt, "conversion_error", "Conversion error: " + cause,
                                    "The answer could not be delivered. Please try again.")};
  entry.activity_data = r.activity_data;
  if (PyObject* o = response_to_py(entry)) return o;
  // The activity record may be what failed. The pending exception is cleared before the last
  // attempt, which goes without that record. Should this fail too, the nullptr makes list_of give
  // up the whole batch.
  PyErr_Clear();
  entry.activity_data.reset();
  return response_to_py(entry);
}

}  // namespace

// Returns a new reference, or nullptr with a Python exception set. Arrays and objects recurse, so
// the call depth follows the nesting of the JSON.
PyObject* json_to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return veltrane::py::none();
    case Json::value_t::boolean:
      return PyBool_FromLong(v.get<bool>());
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    // Unsigned values need their own call: 18446744073709551615 fits in 64 unsigned bits but not
    // in a signed 64-bit integer.
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string:
      return veltrane::py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& item : v) {
        PyObject* o = json_to_py(item);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i++, o);
      }
      return list.release();
    }
    case Json::value_t::object: {
      Ref d = Ref::steal(PyDict_New());  // the map iterates keys in ascending byte order
      if (!d) return nullptr;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref key = Ref::steal(veltrane::py::str(it.key()));
        Ref value = Ref::steal(json_to_py(it.value()));
        // Unlike the list macro, PyDict_SetItem adds its own references, so key and value remain
        // owned by their Refs and are released on each pass.
        if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
      }
      return d.release();
    }
    // Covers the remaining JSON kinds, such as binary data, which become None and not an error.
    default:
      return veltrane::py::none();
  }
}

// Each response goes through response_or_error_entry, so one that cannot be converted becomes an
// error entry in the same position. A failure in additional_reasoning has no such fallback and
// makes the whole result nullptr.
PyObject* batch_to_py(const LlmBatchResponse& batch) {
  return Dict()
      .set("responses", list_of(batch.responses, response_or_error_entry))
      .opt_omit("additional_reasoning", batch.additional_reasoning, usage_to_py)
      .release();
}

}  // namespace ondrix::python
