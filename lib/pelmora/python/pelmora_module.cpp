// The pelmora module: the application service's view of the sign-in token store. A thin shell
// over the C++ library; every function works on the process-wide store or on the pure claim
// functions, and the interpreter lock is held throughout (file access included).
#include "pelmora/claims.h"
#include "pelmora/pelmora.h"
#include "pelmora/repr.h"
#include "pyhelp/native_type.h"
#include "pyhelp/pyhelp.h"

namespace {

namespace py = veltrane::py;
namespace pm = veltrane::pelmora;
using pm::TokenData;
using pm::claims::UserClaims;

// The two classes, created at import and kept for the life of the process (single-phase
// module: initialised once, its dictionary copied on any later import).
PyObject* g_token_data_type = nullptr;
// Null until make_module has run; user_claims_or_none builds its objects from it.
PyObject* g_user_claims_type = nullptr;

// --- TokenData --------------------------------------------------------------------------------

PyObject* token_data_repr(PyObject* self) {
  // The text shows dots in place of both tokens, so printing or logging an object does not reveal
  // them.
  return py::str(pm::token_data_repr(py::native_value<TokenData>(self)));
}

// The null setters make the attributes read-only: assigning to one from Python raises
// AttributeError. The entry with a null name ends the table.
PyGetSetDef TOKEN_DATA_GETSET[] = {
    {"access_token", py::field_getter<TokenData, &TokenData::access_token>, nullptr, nullptr,
     nullptr},
    {"refresh_token", py::field_getter<TokenData, &TokenData::refresh_token>, nullptr, nullptr,
     nullptr},
    {"expires_at", py::field_getter<TokenData, &TokenData::expires_at>, nullptr, nullptr, nullptr},
    {"saved_at", py::field_getter<TokenData, &TokenData::saved_at>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor slot is listed; the functions below get their instances from native_new through
// token_data_or_none. The zero slot ends the list.
PyType_Slot TOKEN_DATA_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::native_dealloc<TokenData>)},
    {Py_tp_repr, reinterpret_cast<void*>(py::entry<token_data_repr>())},
    {Py_tp_getset, TOKEN_DATA_GETSET},
    {0, nullptr},
};

// The part before the last dot becomes the class's __module__. Without Py_TPFLAGS_BASETYPE in the
// flags, Python code cannot subclass it.
PyType_Spec TOKEN_DATA_SPEC = {"pelmora.TokenData", py::native_basicsize<TokenData>(), 0,
                               Py_TPFLAGS_DEFAULT, TOKEN_DATA_SLOTS};

// --- UserClaims -------------------------------------------------------------------------------

PyObject* user_claims_repr(PyObject* self) {
  // Shows the four text claims only; exp and iat are left out here but are in to_dict and the
  // attributes.
  return py::str(pm::user_claims_repr(py::native_value<UserClaims>(self)));
}

// One entry per present claim, in declaration order.
PyObject* user_claims_to_dict(PyObject* self, PyObject*) {
  // A reference into the object itself, valid for the call because the caller holds self.
  const UserClaims& c = py::native_value<UserClaims>(self);
  // Owned by the Ref so that an early return below drops the half-filled dict; release at the end
  // hands it to the caller.
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Takes over the new reference in `value`. The dict adds a reference of its own, so dropping `v`
  // on return is right. A null value, from a failed conversion, gives false before the dict is
  // touched.
  const auto put = [&](const char* key, PyObject* value) {
    py::Ref v = py::Ref::steal(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  // Pointers to the optionals, so no string is copied; the order here is the order of the keys in
  // the dict.
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"sub", &c.sub},
      {"email", &c.email},
      {"org_id", &c.org_id},
      {"permission_role", &c.permission_role}};
  for (const auto& [key, value] : texts) {
    // `*value` asks whether the claim is present and `**value` is its text. An absent claim gets
    // no key at all rather than None: claims with only sub "u1" and exp 1700000000 give {"sub":
    // "u1", "exp": 1700000000}.
    if (*value && !put(key, py::str(**value))) return nullptr;
  }
  // Tests presence, not the number, so an exp of 0 is still put in.
  if (c.exp && !put("exp", py::int64(*c.exp))) return nullptr;
  if (c.iat && !put("iat", py::int64(*c.iat))) return nullptr;
  return dict.release();
}

// METH_NOARGS is why to_dict has a second parameter that it ignores. The "--" line in the doc text
// lets Python take the line before it as the signature.
PyMethodDef USER_CLAIMS_METHODS[] = {
    {"to_dict", py::entry<user_claims_to_dict>(), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only like those of TokenData, through null setters.
PyGetSetDef USER_CLAIMS_GETSET[] = {
    {"sub", py::field_getter<UserClaims, &UserClaims::sub>, nullptr, nullptr, nullptr},
    {"email", py::field_getter<UserClaims, &UserClaims::email>, nullptr, nullptr, nullptr},
    {"org_id", py::field_getter<UserClaims, &UserClaims::org_id>, nullptr, nullptr, nullptr},
    {"permission_role", py::field_getter<UserClaims, &UserClaims::permission_role>, nullptr,
     nullptr, nullptr},
    {"exp", py::field_getter<UserClaims, &UserClaims::exp>, nullptr, nullptr, nullptr},
    {"iat", py::field_getter<UserClaims, &UserClaims::iat>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot USER_CLAIMS_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::native_dealloc<UserClaims>)},
    {Py_tp_repr, reinterpret_cast<void*>(py::entry<user_claims_repr>())},
    {Py_tp_methods, USER_CLAIMS_METHODS},
    {Py_tp_getset, USER_CLAIMS_GETSET},
    {0, nullptr},
};

PyType_Spec USER_CLAIMS_SPEC = {"pelmora.UserClaims", py::native_basicsize<UserClaims>(), 0,
                                Py_TPFLAGS_DEFAULT, USER_CLAIMS_SLOTS};

// Taken by value so that the strings can be moved into the new Python object. Needs
// g_token_data_type, so it must not run before make_module has added the class.
PyObject* token_data_or_none(std::optional<TokenData> t) {
  return t ? py::native_new(g_token_data_type, std::move(*t)) : py::none();
}

PyObject* user_claims_or_none(std::optional<UserClaims> c) {
  return c ? py::native_new(g_user_claims_type, std::move(*c)) : py::none();
}

// --- functions --------------------------------------------------------------------------------

PyObject* save_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  // The order must match the indexes of `a` below. The first two are required; expires_at may be
  // left out.
  static constexpr const char* NAMES[] = {"access_token", "refresh_token", "expires_at"};
  PyObject* a[3];
  if (!py::parse_args("save_tokens", args, kwargs, NAMES, 2, a)) return nullptr;
  // These own the text that the views passed to pm::save_tokens point into, so they must outlive
  // that call.
  std::string access, refresh;
  std::optional<std::string> expires;
  // Stops at the first argument that fails; a null result tells the interpreter that an exception
  // is set.
  if (!py::arg_str(a[0], "access_token", access) || !py::arg_str(a[1], "refresh_token", refresh) ||
      !py::arg_opt_str(a[2], "expires_at", expires))
    return nullptr;
  // With no expires_at the store takes the expiry from the exp claim of the access token, if it
  // can be read.
  auto saved = pm::save_tokens(access, refresh,
                               expires ? std::optional<std::string_view>(*expires) : std::nullopt);
  // Covers text that is not UTF-8, a record too large for the file and file system errors. The
  // store sets its memory last, so after a failure it still holds the earlier tokens.
  if (!saved) return py::raise(PyExc_RuntimeError, saved.error());
  return py::none();
}

// Answers from memory when tokens are held there and reads the file otherwise. Expiry is not
// looked at, so the tokens returned may have expired.
PyObject* load_tokens(PyObject*, PyObject*) { return token_data_or_none(pm::AUTH->load()); }

PyObject* reload_from_disk(PyObject*, PyObject*) {
  // Memory is emptied before the file is read, so a missing or malformed file gives None and
  // leaves no tokens held.
  return token_data_or_none(pm::AUTH->reload_from_disk());
}

PyObject* clear_tokens(PyObject*, PyObject*) {
  // Drops the tokens in memory as well as the file. It reports nothing, so None comes back even
  // when there was no file.
  pm::AUTH->clear();
  return py::none();
}

PyObject* is_authenticated(PyObject*, PyObject*) {
  // May read the file: the store reloads when the tokens in memory are missing or no longer
  // current.
  return py::boolean(pm::AUTH->is_authenticated());
}

PyObject* get_access_token(PyObject*, PyObject*) {
  // None also for a token whose expiry is absent or unreadable, since the store counts that as not
  // current.
  return py::opt_str(pm::AUTH->get_access_token());
}

// Goes through load, which ignores expiry, so the refresh token is still given once the access
// token has expired.
PyObject* get_refresh_token(PyObject*, PyObject*) { return py::opt_str(pm::get_refresh_token()); }

PyObject* get_user_claims(PyObject*, PyObject*) {
  // Starts from the current access token, so an expired one gives None even if its claims could be
  // read.
  return user_claims_or_none(pm::get_user_claims());
}

// The one `token` argument of the claim functions.
bool parse_token(const char* fname, PyObject* args, PyObject* kwargs, std::string& token) {
  static constexpr const char* NAMES[] = {"token"};
  PyObject* a[1];
  // The order matters: a[0] may be read only once parse_args has succeeded.
  return py::parse_args(fname, args, kwargs, NAMES, 1, a) && py::arg_str(a[0], "token", token);
}

PyObject* validate_token_claims(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string token;
  if (!parse_token("validate_token_claims", args, kwargs, token)) return nullptr;
  // Judged by the payload alone: it must decode and hold sub or email. The signature is not
  // checked and exp is not compared with the clock.
  return user_claims_or_none(pm::claims::validate_token_claims(token));
}

PyObject* extract_token_expiry(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string token;
  if (!parse_token("extract_token_expiry", args, kwargs, token)) return nullptr;
  // Turns exp into time text: 1700000000 gives "2023-11-14T22:13:20+00:00". None when the token
  // has no readable exp.
  return py::opt_str(pm::claims::extract_token_expiry(token));
}

PyObject* is_token_expired(PyObject*, PyObject*) {
  // Looks only at the tokens in memory, not at the file, so it answers True until a save or a load
  // has filled them.
  return py::boolean(pm::AUTH->is_token_expired());
}

// The stored text as it stands, even when that time has passed.
PyObject* get_token_expiry(PyObject*, PyObject*) { return py::opt_str(pm::get_token_expiry()); }

// Added in this order, after the classes.
PyMethodDef FUNCTIONS[] = {
    {"save_tokens", py::entry<save_tokens>(), METH_VARARGS | METH_KEYWORDS,
     "save_tokens(access_token, refresh_token, expires_at=None)\n--\n\n"},
    {"load_tokens", py::entry<load_tokens>(), METH_NOARGS, "load_tokens()\n--\n\n"},
    {"reload_from_disk", py::entry<reload_from_disk>(), METH_NOARGS, "reload_from_disk()\n--\n\n"},
    {"clear_tokens", py::entry<clear_tokens>(), METH_NOARGS, "clear_tokens()\n--\n\n"},
    {"is_authenticated", py::entry<is_authenticated>(), METH_NOARGS, "is_authenticated()\n--\n\n"},
    {"get_access_token", py::entry<get_access_token>(), METH_NOARGS, "get_access_token()\n--\n\n"},
    {"get_refresh_token", py::entry<get_refresh_token>(), METH_NOARGS,
     "get_refresh_token()\n--\n\n"},
    {"get_user_claims", py::entry<get_user_claims>(), METH_NOARGS, "get_user_claims()\n--\n\n"},
    {"validate_token_claims", py::entry<validate_token_claims>(), METH_VARARGS | METH_KEYWORDS,
     "validate_token_claims(token)\n--\n\n"},
    {"extract_token_expiry", py::entry<extract_token_expiry>(), METH_VARARGS | METH_KEYWORDS,
     "extract_token_expiry(token)\n--\n\n"},
    {"is_token_expired", py::entry<is_token_expired>(), METH_NOARGS, "is_token_expired()\n--\n\n"},
    {"get_token_expiry", py::entry<get_token_expiry>(), METH_NOARGS, "get_token_expiry()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, here the two class pointers. The
// method table is null because make_module adds the functions itself.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "pelmora", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// Creates a class and adds it to the module, keeping a reference in `slot`.
bool add_class(PyObject* module, PyType_Spec* type_spec, const char* name, PyObject*& slot) {
  // One reference comes from the creation and the module adds its own, so release leaves the first
  // one to `slot`. On failure `slot` is untouched.
  py::Ref type = py::Ref::steal(py::make_sealed_type(module, type_spec));
  if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return false;
  slot = type.release();
  return true;
}

PyObject* make_module() {
  py::Ref module = py::Ref::steal(PyModule_Create(&MODULE));
  if (!module) return nullptr;
  // Stops at the first step that fails; the Ref then drops the unfinished module and the import
  // raises the pending exception.
  if (!add_class(module.get(), &TOKEN_DATA_SPEC, "TokenData", g_token_data_type) ||
      !add_class(module.get(), &USER_CLAIMS_SPEC, "UserClaims", g_user_claims_type) ||
      PyModule_AddFunctions(module.get(), FUNCTIONS) < 0)
    return nullptr;
  return module.release();
}

}  // namespace

// The import system finds this function by name, so it must stay PyInit_ followed by the module's
// name.
PyMODINIT_FUNC PyInit_pelmora() { return py::contain(make_module); }
