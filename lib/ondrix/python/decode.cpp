// Reading request dictionaries: keys in the mapping's own order, unknown keys skipped, exact
// error texts for missing, repeated and mistyped fields.
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "base/try.h"
#include "py_records.h"

namespace ondrix::python {

using veltrane::py::Ref;

// Moves the pending Python exception out of the interpreter and returns its text. PyErr_Fetch
// clears the error indicator, so callers can return an ordinary C++ error with no exception left
// pending. A failure while making the text is cleared too.
std::string take_python_error() {
  // PyErr_Fetch hands over owned references, possibly null, so each goes into a Ref at once and is
  // released on every return path.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return t ? veltrane::py::type_name(t.get()) : "unknown error";
  Ref s = Ref::steal(PyObject_Str(v.get()));
  // str() on an exception can run its own `__str__`, which may raise in turn; that second
  // exception must not stay pending.
  if (!s) {
    PyErr_Clear();
    return "unknown error";
  }
  const char* u = PyUnicode_AsUTF8(s.get());
  if (!u) {
    PyErr_Clear();
    return "unknown error";
  }
  // `u` points into memory owned by `s`; the returned string is built from it before `s` is
  // released.
  return u;
}

// Tries the signed 64-bit range first, then the unsigned one. 2**63 overflows the first call and
// is stored unsigned, while 2**64 fails both, and so does anything below -2**63.
std::expected<Json, ReadError> int_json(PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    // -1 is both a valid value and the failure result, so only a pending exception tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) return std::unexpected(take_python_error());
    return Json(static_cast<std::int64_t>(v));
  }
  // Only a positive overflow can still fit unsigned; a negative one goes straight to the error
  // below.
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(u));
  }
  // The failed unsigned conversion leaves an OverflowError set; it is dropped in favour of the
  // fixed text.
  PyErr_Clear();
  return std::unexpected("int too big to convert");
}

namespace {

// The dispatcher's bound: a container nested deeper is not converted, and converted values are
// valid UTF-8 throughout (Python's encoder refuses lone surrogates), so converted prompt
// parameters pass the dispatcher's check by construction and are never walked again.
constexpr std::size_t MAX_JSON_DEPTH = prompts::MAX_PARAMS_DEPTH;

struct JsonError {
  ReadError text;
  bool too_deep = false;  // only the nesting bound was passed
};

std::string mismatch(PyObject* o, const char* expected) {
  return "unexpected type: '" + veltrane::py::type_name(o) + "' object cannot be converted to '" +
         expected + "'";
}

// Plain dicts take the quick path; other objects are tested against `collections.abc.Mapping`. A
// failed import or instance check counts as "not a mapping" and its exception is cleared, so
// callers never see one from here.
bool is_mapping(PyObject* o) {
  if (PyDict_Check(o)) return true;
  // Not a guarded static: its set-up runs Python code, which may hand the interpreter lock to a
  // thread that would then wait on the guard while holding the lock. Under the lock a plain
  // pointer is safe; at worst two threads both look it up once.
  static PyObject* mapping_abc = nullptr;
  if (!mapping_abc) {
    Ref m = Ref::steal(PyImport_ImportModule("collections.abc"));
    PyObject* t = m ? PyObject_GetAttrString(m.get(), "Mapping") : nullptr;
    if (!t) {
      PyErr_Clear();
      return false;
    }
    // The import above may have let another thread fill the pointer meanwhile. The stored
    // reference is then kept and this one released.
    if (mapping_abc)
      Py_DECREF(t);
    else
      mapping_abc = t;  // kept for the life of the process
  }
  int r = PyObject_IsInstance(o, mapping_abc);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// Copies the text with its length, so embedded NUL characters survive. A string that cannot be
// encoded as UTF-8, such as one with a lone surrogate, comes back as an error.
std::expected<std::string, ReadError> read_text(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::unexpected(mismatch(o, "PyString"));
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(o, &n);
  if (!u) return std::unexpected(take_python_error());
  return std::string(u, static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, ReadError> read_opt_text(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  ASSIGN_OR_RETURN(auto t, read_text(o));
  return std::optional<std::string>(std::move(t));
}

// One entry of a record's table. `read` usually captures the record being filled by reference, so
// a table must not outlive that record, and because `seen` is never reset it serves for one
// reading only.
struct Field {
  const char* name;
  bool required;
  // Here an empty optional means success and a held text is the error, the reverse of the
  // `std::expected` results the readers inside return.
  std::function<std::optional<ReadError>(PyObject*)> read;
  bool seen = false;
};

// Walks the mapping once and stops at the first error, so which error is reported depends on key
// order. A message `{"prompt_key": 5}` fails on the mistyped key before the missing `role` is
// noticed. On an error the target may be partly filled; callers discard it.
std::optional<ReadError> read_record(PyObject* o, std::vector<Field>& fields) {
  if (!is_mapping(o)) return mismatch(o, "PyMapping");
  // The items list is owned here and keeps the borrowed pairs, keys and values alive while the
  // field readers run, even if they set off Python code that changes the mapping.
  Ref items = Ref::steal(PyMapping_Items(o));
  if (!items) return take_python_error();
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // A mapping that is not a dict supplies its own `items()`, which may yield anything, so the
    // shape is checked before the unchecked tuple macros are used.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return "mapping items must be pairs";
    PyObject* k = PyTuple_GET_ITEM(pair, 0);
    PyObject* v = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(k)) return "dict keys must have type str";
    const char* key = PyUnicode_AsUTF8(k);
    if (!key) return take_python_error();
    for (auto& f : fields) {
      if (std::string_view(f.name) != key) continue;
      // A custom mapping can yield one key twice. Only known fields are tested; an unknown key may
      // repeat, since it matches no entry and its value is never read.
      if (f.seen) return "duplicate field `" + std::string(key) + "`";
      // Set before the value is read, so a key holding None still counts as present.
      f.seen = true;
      if (auto err = f.read(v)) return err;
      break;
    }
  }
  // Runs after all keys are read and reports the first gap in table order, not in the mapping's
  // order.
  for (const auto& f : fields)
    if (f.required && !f.seen) return "missing field `" + std::string(f.name) + "`";
  return std::nullopt;
}

// Keeps both the name pointer and a reference to `out`, so both must outlive the returned Field.
// An explicit None resets `out` to empty, the same as leaving the key out.
Field opt_text_field(const char* name, std::optional<std::string>& out) {
  return Field{name, false, [&out](PyObject* v) -> std::optional<ReadError> {
                 auto r = read_opt_text(v);
                 if (!r) return r.error();
                 out = std::move(*r);
                 return std::nullopt;
               }};
}

// A text naming a variant, or a mapping with exactly one key naming it.
template <class E, std::size_t N>
std::expected<E, ReadError> read_enum(PyObject* o, const std::array<std::string_view, N>& names) {
  // Borrowed either from `o` or from `items`, which is declared out here so that the key list
  // lives until the name has been copied.
  PyObject* name_obj = o;
  Ref items;
  if (!PyUnicode_Check(o)) {
    if (!is_mapping(o)) return std::unexpected("expected either a str or dict for enum");
    Py_ssize_t size = PyMapping_Size(o);
    if (size < 0) return std::unexpected(take_python_error());
    // The value under the single key is never looked at: `{"User": 1}` reads the same as `"User"`.
    if (size != 1) return std::unexpected("expected tagged enum dict to have exactly 1 key");
    items = Ref::steal(PyMapping_Keys(o));
    if (!items) return std::unexpected(take_python_error());
    name_obj = PyList_GET_ITEM(items.get(), 0);
    if (!PyUnicode_Check(name_obj)) return std::unexpected("dict keys must have type str");
  }
  ASSIGN_OR_RETURN(auto name, read_text(name_obj));
  // The position in `names` becomes the enumerator's value, so the table must follow the enum's
  // numbering from 0.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  // For the role "Bot" the text becomes: unknown variant `Bot`, expected one of `User`,
  // `Assistant`, `System`.
  std::string list = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) list += ", ";
    list += "`" + std::string(names[i]) + "`";
  }
  return std::unexpected("unknown variant `" + name + "`, expected " + list);
}

// The order is part of the contract: read_enum casts the index to Role, so "System" becomes the
// enumerator with value 2. Reordering the names would silently change what messages mean.
constexpr std::array<std::string_view, 3> ROLE_NAMES = {"User", "Assistant", "System"};
// Indexed by ReasoningLevel's values in the same way.
constexpr std::array<std::string_view, 4> LEVEL_NAMES = {"minimal", "low", "medium", "high"};

// Built on the first call, with entry `i` holding the name of the key whose value is `i`, which is
// the order read_enum relies on. The entries are views, so the texts behind them must last as long
// as the table.
const std::array<std::string_view, prompts::PROMPT_KEY_COUNT>& camel_names() {
  static const auto names = [] {
    std::array<std::string_view, prompts::PROMPT_KEY_COUNT> a{};
    for (std::uint8_t i = 0; i < prompts::PROMPT_KEY_COUNT; ++i)
      a[i] = prompts::key_camel_name(static_cast<PromptKey>(i));
    return a;
  }();
  return names;
}

// `depth` counts the containers around `o`.
std::expected<Json, JsonError> json_at(PyObject* o, std::size_t depth) {
  // For ordinary failures: `too_deep` stays false, which read_params relies on.
  auto fail = [](ReadError text) { return std::unexpected(JsonError{std::move(text)}); };
  if (o == Py_None) return Json(nullptr);
  // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
  // become the number 1.
  if (PyBool_Check(o)) return Json(o == Py_True);
  if (PyLong_Check(o)) {
    auto j = int_json(o);
    if (!j) return fail(std::move(j.error()));
    return std::move(*j);
  }
  if (PyFloat_Check(o)) return Json(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    auto t = read_text(o);
    if (!t) return fail(std::move(t.error()));
    return Json(std::move(*t));
  }
  // Both are sequences to Python, so without this test they would be converted into arrays of
  // numbers.
  if (PyBytes_Check(o) || PyByteArray_Check(o))
    return fail("unsupported type " + veltrane::py::type_name(o));
  // Decided before the sequence test, because a custom mapping class with `__getitem__` also
  // passes PySequence_Check. Sets are not sequences and need their own test.
  const bool mapping = is_mapping(o);
  if (!mapping && !PySequence_Check(o) && !PyAnySet_Check(o))
    return fail("unsupported type " + veltrane::py::type_name(o));
  // Only containers are counted. Were the bound 3, `[[[1]]]` would pass, its innermost list being
  // at depth 2, while `[[[[]]]]` would fail at depth 3. This also ends the recursion for a list
  // that contains itself.
  if (depth >= MAX_JSON_DEPTH) return std::unexpected(JsonError{"value nested too deeply", true});
  if (mapping) {
    Ref items = Ref::steal(PyMapping_Items(o));
    if (!items) return fail(take_python_error());
    Json obj = Json::object();
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* k = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(k)) return fail("dict keys must have type str");
      auto key = read_text(k);
      if (!key) return fail(std::move(key.error()));
      // An inner JsonError is passed up whole, so `too_deep` survives to the outermost call.
      ASSIGN_OR_RETURN(auto v, json_at(PyTuple_GET_ITEM(pair, 1), depth + 1));
      // A key repeated by a custom mapping overwrites the earlier value here, whereas read_record
      // refuses a repeated field.
      obj[std::move(*key)] = std::move(v);
    }
    return obj;
  }
  // Lists and tuples are used as they are; anything else is gathered into a new list by iterating,
  // so a set's elements land in its iteration order.
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return fail(take_python_error());
  Json arr = Json::array();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(auto v, json_at(PySequence_Fast_GET_ITEM(seq.get(), i), depth + 1));
    arr.push_back(std::move(v));
  }
  return arr;
}

// Drops the `too_deep` distinction: for plain JSON values, excess nesting is an error like the
// others.
std::expected<Json, ReadError> read_json_value(PyObject* o) {
  auto j = json_at(o, 0);
  if (!j) return std::unexpected(std::move(j.error().text));
  return std::move(*j);
}

// Prompt parameters: checked as they are converted. Parameters nested too deeply are not an
// unreadable request but parameters the dispatcher refuses, so they fail as their render would.
std::expected<PromptParams, ReadError> read_params(PyObject* o) {
  // Conversion stops at the first problem, so order matters: an unsupported value met before the
  // overly deep one makes the request unreadable, and met after it goes unnoticed.
  auto j = json_at(o, 0);
  if (j) return PromptParams(prompts::prechecked_params(std::move(*j)));
  if (j.error().too_deep) return PromptParams::unchecked(nullptr);
  return std::unexpected(std::move(j.error().text));
}

// Only a None at the top means "absent"; a None inside a container stays a JSON null.
std::expected<std::optional<Json>, ReadError> read_opt_json(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  ASSIGN_OR_RETURN(auto j, read_json_value(o));
  return std::optional<Json>(std::move(j));
}

// The message is declared before the table because the readers write into it by reference. An
// empty mapping reports `role` as missing, being the first required entry.
std::expected<ChatMessage, ReadError> read_message(PyObject* o) {
  ChatMessage m;
  std::vector<Field> fields = {
      {"role", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto r = read_enum<Role>(v, ROLE_NAMES);
         if (!r) return r.error();
         m.role = *r;
         return std::nullopt;
       }},
      {"prompt_key", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto r = read_enum<PromptKey>(v, camel_names());
         if (!r) return r.error();
         m.prompt_key = *r;
         return std::nullopt;
       }},
      {"prompt_params", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto r = read_params(v);
         if (!r) return r.error();
         m.prompt_params = std::move(*r);
         return std::nullopt;
       }},
      opt_text_field("thinking", m.thinking),
      opt_text_field("thought_signature", m.thought_signature),
  };
  if (auto err = read_record(o, fields)) return std::unexpected(*err);
  return m;
}

std::expected<ThinkingConfig, ReadError> read_thinking(PyObject* o) {
  ThinkingConfig t;
  std::vector<Field> fields = {
      {"enabled", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         // Takes Python truthiness rather than a strict bool: 0 and an empty list disable, while
         // the text "false" enables.
         int truth = PyObject_IsTrue(v);
         if (truth < 0) return take_python_error();
         t.enabled = truth == 1;
         return std::nullopt;
       }},
      {"level", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         auto r = read_enum<ReasoningLevel>(v, LEVEL_NAMES);
         if (!r) return r.error();
         t.level = *r;
         return std::nullopt;
       }},
      {"budget_tokens", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         // Accepts ints and objects with `__index__`; a float such as 1024.0 is refused with
         // Python's own TypeError text.
         Ref index = Ref::steal(PyNumber_Index(v));
         if (!index) return take_python_error();
         int overflow = 0;
         long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
         // Bounds the value to 32 unsigned bits before the narrowing cast: 4294967295 passes,
         // 4294967296 and -1 do not.
         if (overflow != 0 || n < 0 || n > 0xffffffffLL)
           return std::string("out of range integral type conversion attempted");
         t.budget_tokens = static_cast<std::uint32_t>(n);
         return std::nullopt;
       }},
  };
  if (auto err = read_record(o, fields)) return std::unexpected(*err);
  return t;
}

// `agent_driver` is the only required entry. For the others an explicit None has the same effect
// as leaving the key out.
std::expected<LlmArgs, ReadError> read_args(PyObject* o) {
  LlmArgs a;
  std::vector<Field> fields = {
      {"system_prompt_params", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         auto r = read_params(v);
         if (!r) return r.error();
         a.system_prompt_params = std::move(*r);
         return std::nullopt;
       }},
      {"chat_history", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         // PySequence_Fast alone would take any iterable; this test keeps out sets, dicts and
         // generators.
         if (!PySequence_Check(v)) return mismatch(v, "PySequence");
         Ref seq = Ref::steal(PySequence_Fast(v, "expected a sequence"));
         if (!seq) return take_python_error();
         // Filled aside and moved into `a` only once every message has been read. The first bad
         // message ends the reading, and its error text carries no index.
         std::vector<ChatMessage> list;
         Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
         for (Py_ssize_t i = 0; i < n; ++i) {
           auto m = read_message(PySequence_Fast_GET_ITEM(seq.get(), i));
           if (!m) return m.error();
           list.push_back(std::move(*m));
         }
         a.chat_history = std::move(list);
         return std::nullopt;
       }},
      {"thinking", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         if (v == Py_None) return std::nullopt;
         auto r = read_thinking(v);
         if (!r) return r.error();
         a.thinking = *r;
         return std::nullopt;
       }},
      opt_text_field("dataset_id", a.dataset_id),
      opt_text_field("chat_id", a.chat_id),
      opt_text_field("message_id", a.message_id),
      opt_text_field("parent_activity_id", a.parent_activity_id),
      {"agent_driver", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto r = read_text(v);
         if (!r) return r.error();
         a.agent_driver = std::move(*r);
         return std::nullopt;
       }},
      opt_text_field("query", a.query),
      {"metadata", false,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto r = read_opt_json(v);
         if (!r) return r.error();
         a.metadata = std::move(*r);
         return std::nullopt;
       }},
  };
  if (auto err = read_record(o, fields)) return std::unexpected(*err);
  return a;
}

}  // namespace

std::expected<Json, ReadError> read_json(PyObject* o) { return read_json_value(o); }

// Reads the nested records depth first through read_args, read_message and read_thinking, passing
// the innermost error text up unchanged, without a path to the field. The interpreter lock must be
// held throughout.
std::expected<LlmRequest, ReadError> read_request(PyObject* o) {
  LlmRequest r;
  std::vector<Field> fields = {
      {"prompt_key", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         // Kept as plain text, unlike a message's `prompt_key`; py_call_llm looks it up afterwards
         // and reports an unknown one itself.
         auto t = read_text(v);
         if (!t) return t.error();
         r.prompt_key = std::move(*t);
         return std::nullopt;
       }},
      {"prompt_params", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         // There is no None test here, unlike for `system_prompt_params`: None is converted to a
         // JSON null and counts as given.
         auto j = read_params(v);
         if (!j) return j.error();
         r.prompt_params = std::move(*j);
         return std::nullopt;
       }},
      opt_text_field("system_prompt_key", r.system_prompt_key),
      {"args", true,
       [&](PyObject* v) -> std::optional<ReadError> {
         auto a = read_args(v);
         if (!a) return a.error();
         r.args = std::move(*a);
         return std::nullopt;
       }},
  };
  if (auto err = read_record(o, fields)) return std::unexpected(*err);
  return r;
}

}  // namespace ondrix::python
