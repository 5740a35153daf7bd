// The Python module `ondrix`: a thin shell over the pipeline. Arguments are read under the
// interpreter lock; the work runs on the task runtime and comes back as an asyncio future.
#include "ondrix/module.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "activity/service.h"
#include "activity/sink.h"
#include "activity/stream.h"
#include "base/no_destructor.h"
#include "key_validation_internal.h"
#include "log_internal.h"
#include "ondrix/batch.h"
#include "ondrix/inference.h"
#include "py_metadata.h"
#include "py_records.h"
#include "pyhelp/asyncio_bridge.h"
#include "pyhelp/number_protocol.h"
#include "tasks/fibers.h"
#include "utf8/controls.h"
#include "utf8/utf8.h"

namespace ondrix::python {
namespace {

namespace py = veltrane::py;
namespace aio = veltrane::py::asyncio;
using veltrane::tasks::CancelToken;

constexpr long MAX_POINT_CLOUD_POINTS = 50000;
// How long interpreter exit waits for running calls to hand back their Python references.
constexpr veltrane::tasks::Millis EXIT_DRAIN_BOUND{1000};

// The module's jobs on the runtime's blocking pool, which the exit guard lets finish.
veltrane::tasks::JobGroup& module_jobs() {
  static veltrane::base::NoDestructor<veltrane::tasks::JobGroup> jobs;
  return *jobs;
}

void spawn_job(std::function<void()> job) {
  module_jobs().spawn(veltrane::tasks::runtime().blocking(), std::move(job));
}

bool is_sequence_not_str(PyObject* o) { return !PyUnicode_Check(o) && PySequence_Check(o); }

// The longest activity-sink token taken: what HTTP servers commonly read of one header line
// (8 KiB). A longer one is refused by the peer, and would come back as a failure of each upload.
constexpr std::size_t MAX_TOKEN_BYTES = 8192;

// The activity sink's token goes into the Authorization header of every upload, which runs
// unseen long after the call: one that no header can carry is refused here, where the caller
// learns of it. False with ValueError set.
bool check_token(std::string_view token, const char* param) {
  if (veltrane::utf8::has_control_character(token))
    return py::raise_arg_value(param, "the token holds a control character"), false;
  if (token.size() > MAX_TOKEN_BYTES)
    return py::raise_arg_value(param, "the token is longer than 8192 bytes"), false;
  return true;
}

// Converts a result under the interpreter lock; a failure becomes ValueError "Conversion error".
PyObject* convert_or_value_error(const LlmBatchResponse& r) {
  PyObject* out = batch_to_py(r);
  if (out) return out;
  std::string text = py::fetch_error_text();
  return py::raise(PyExc_ValueError, "Conversion error: " + text);
}

constexpr const char* COULD_NOT_START = "ondrix task failed: could not start it: ";

// From the call's fiber: Python runs on a plain stack (what a conversion may set off, a
// finalizer among them, is as deep as any Python code).
void fail_from_fiber(const std::shared_ptr<aio::PendingFuture>& pending, std::string message,
                     PyObject* type = PyExc_RuntimeError) {
  veltrane::tasks::on_thread_stack([&] { pending->fail(type, std::move(message)); }, true);
}

// The call's memory ran out: its awaitable raises MemoryError, delivered without an allocation of
// ours beyond the hand-over itself.
void fail_for_memory(const std::shared_ptr<aio::PendingFuture>& pending) noexcept {
  try {
    veltrane::tasks::on_thread_stack([&] { pending->resolve([] { return PyErr_NoMemory(); }); },
                                     true);
  } catch (...) {
    // No plain stack to be had: the hand-over is short enough for the fiber's own.
    try {
      pending->resolve([] { return PyErr_NoMemory(); });
    } catch (...) {
    }
  }
}

// Runs `op` as a call of the shared call pool (a fiber beside the other calls) and resolves the
// future with its converted result. Calls wait there in order for memory; threads do not grow
// with them.
void spawn_batch(std::shared_ptr<aio::PendingFuture> pending, CancelToken cancel,
                 std::function<LlmBatchResponse()> op) {
  try {
    module_jobs().submit(
        veltrane::tasks::CallPool::instance(),
        [pending, cancel, op = std::move(op)]() mutable {
          try {
            LlmBatchResponse result = op();
            if (!cancel.cancelled())  // else the caller is gone; nothing is delivered
              veltrane::tasks::on_thread_stack(
                  [&] { pending->resolve([&] { return convert_or_value_error(result); }); }, true);
          } catch (const std::bad_alloc&) {
            if (!cancel.cancelled()) fail_for_memory(pending);
          } catch (const std::exception& e) {
            if (!cancel.cancelled()) {
              try {
                fail_from_fiber(pending, std::string("ondrix task failed: ") + e.what());
              } catch (const std::bad_alloc&) {
                fail_for_memory(pending);
              }
            }
          }
          op = nullptr;  // drops what the batch held (stream callbacks) before the call ends
        },
        // The pool refuses a call only for want of memory (a stack, or room beside the calls
        // that run): MemoryError, naming what was missing.
        [pending](const std::string& cause) {
          try {
            fail_from_fiber(pending, COULD_NOT_START + cause, PyExc_MemoryError);
          } catch (const std::bad_alloc&) {
            fail_for_memory(pending);
          }
        });
  } catch (const std::bad_alloc&) {
    // No memory for the call: it fails alone, as MemoryError; the calls already running go on.
    pending->resolve([] { return PyErr_NoMemory(); });
  } catch (const std::system_error& e) {
    const bool memory = e.code() == std::errc::not_enough_memory;
    pending->fail(memory ? PyExc_MemoryError : PyExc_RuntimeError,
                  COULD_NOT_START + std::string(e.what()));
  } catch (const std::exception& e) {
    // No thread for the call (a process limit): the awaitable fails with the cause.
    pending->fail(PyExc_RuntimeError, COULD_NOT_START + std::string(e.what()));
  }
}

std::shared_ptr<aio::PendingFuture> make_pending(const CancelToken& cancel) {
  return aio::PendingFuture::create([cancel] { cancel.cancel(); });
}

constexpr std::size_t MAX_LOGGED_CHARS = 500;

// A stream callback over a Python callable, run on the caller's loop. What it raises leaves the
// stream going; the first failure of a request's callback is logged (its text cut short) and the
// later ones are not, so a callback that fails on every piece does not fill the log.
// A plain function's calls are deferred: the pieces of one read of the stream go to a thread for
// callbacks together, in order, and the request waits for them all at once (the driver's reading
// settles them before it reads on), instead of a hand-over and a wake-up for each piece.
StreamCallback make_stream_callback(PyObject* callable, const aio::TaskLocals& locals,
                                    const CancelToken& cancel, std::size_t request) {
  auto obj = std::make_shared<aio::SharedRef>(py::Ref::borrow(callable));
  const bool makes_coroutine = aio::is_coroutine_function(callable);
  auto logged = std::make_shared<std::atomic<bool>>(false);
  auto call = [obj, locals, cancel, makes_coroutine, request, logged](const std::string& chunk) {
    std::string raised = aio::call_and_wait(
        locals, obj->get(), chunk, [&cancel] { return cancel.cancelled(); }, makes_coroutine);
    if (raised.empty() || logged->exchange(true)) return;
    log::odx(log::Level::Warn,
             "stream callback of request " + std::to_string(request) + " raised " +
                 std::string(veltrane::utf8::first_scalars(raised, MAX_LOGGED_CHARS)) +
                 " (its stream goes on; later failures of this callback are not logged)");
  };
  // Shared, so that a deferred piece takes one reference instead of a copy of each.
  auto deliver = std::make_shared<const decltype(call)>(std::move(call));
  return std::make_shared<const std::function<void(std::string)>>(
      [deliver, makes_coroutine](std::string chunk) {
        if (!makes_coroutine) {
          try {
            // A copy: the piece is still at hand should there be no memory to queue it.
            veltrane::tasks::defer_on_thread_stack([deliver, chunk] {
              try {
                (*deliver)(chunk);
              } catch (...) {  // a log line that found no memory: the stream goes on
              }
            });
            return;
          } catch (const std::bad_alloc&) {
            // No memory to queue the piece: it is delivered now, on the way that needs none.
          }
        }
        (*deliver)(chunk);
      });
}

PyObject* py_call_llm(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* KEYWORDS[] = {"user_id", "requests", "stream_callbacks", nullptr};
  PyObject *user_obj = nullptr, *requests_obj = nullptr, *callbacks_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:py_call_llm", const_cast<char**>(KEYWORDS),
                                   &user_obj, &requests_obj, &callbacks_obj))
    return nullptr;
  // Any text is taken: one that no header can carry fails each request that would send it, with
  // an error entry saying so (the product-API client's check), never the whole call.
  std::optional<std::string> user_id;
  if (user_obj != Py_None) {
    std::string u;
    if (!PyUnicode_Check(user_obj))
      return py::raise_arg_type("user_id", "str or None", user_obj), nullptr;
    if (!py::arg_str(user_obj, "user_id", u)) return nullptr;
    user_id = std::move(u);
  }
  if (!is_sequence_not_str(requests_obj))
    return py::raise_arg_type("requests", "a sequence", requests_obj), nullptr;
  if (callbacks_obj != Py_None && !is_sequence_not_str(callbacks_obj))
    return py::raise_arg_type("stream_callbacks", "a sequence or None", callbacks_obj), nullptr;

  py::Ref seq = py::Ref::steal(PySequence_Fast(requests_obj, "requests must be a sequence"));
  if (!seq) return nullptr;
  std::vector<LlmRequest> requests;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  requests.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto r = read_request(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!r) return py::raise_arg_value("request", r.error());
    requests.push_back(std::move(*r));
  }
  py::Ref callbacks;
  if (callbacks_obj != Py_None) {
    callbacks =
        py::Ref::steal(PySequence_Fast(callbacks_obj, "stream_callbacks must be a sequence"));
    if (!callbacks) return nullptr;
  }
  // Entries past the requests are never called. The others are not tested here: one that cannot
  // be called with a text fails on each piece, which leaves its request's stream going, and the
  // first failure is logged.
  const Py_ssize_t ncb =
      callbacks ? std::min(PySequence_Fast_GET_SIZE(callbacks.get()), n) : Py_ssize_t{0};

  if (!user_id || user_id->empty()) {
    CancelToken cancel;
    auto pending = make_pending(cancel);
    if (!pending) return nullptr;
    pending->resolve([&] {
      return convert_or_value_error(
          batch::same_error_for_all(requests.size(), batch::auth_missing_error()));
    });
    return pending->future();
  }

  std::vector<PromptKey> keys;
  keys.reserve(requests.size());
  for (const auto& r : requests) {
    auto k = prompts::prompt_key_from_str(r.prompt_key);
    if (!k) return py::raise(PyExc_ValueError, "Unknown prompt key: " + r.prompt_key);
    keys.push_back(*k);
  }

  CancelToken cancel;
  auto pending = make_pending(cancel);
  if (!pending) return nullptr;

  std::vector<batch::PreparedRequest> prepared;
  prepared.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    StreamCallback cb;
    // A list shorter than the requests leaves the missing entries without streaming.
    if (static_cast<Py_ssize_t>(i) < ncb) {
      PyObject* o = PySequence_Fast_GET_ITEM(callbacks.get(), static_cast<Py_ssize_t>(i));
      if (o != Py_None) cb = make_stream_callback(o, pending->locals(), cancel, i);
    }
    prepared.push_back({keys[i], std::move(requests[i]), std::move(cb)});
  }

  auto shared = std::make_shared<std::vector<batch::PreparedRequest>>(std::move(prepared));
  spawn_batch(pending, cancel, [user = std::move(*user_id), shared, cancel]() {
    return batch::run_batch(user, std::move(*shared), default_services(), cancel);
  });
  return pending->future();
}

PyObject* validate_key(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* KEYWORDS[] = {"provider", "api_key", "params", nullptr};
  PyObject *provider_obj = nullptr, *key_obj = nullptr, *params_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:validate_key", const_cast<char**>(KEYWORDS),
                                   &provider_obj, &key_obj, &params_obj))
    return nullptr;
  std::string provider, api_key;
  if (!py::arg_str(provider_obj, "provider", provider) || !py::arg_str(key_obj, "api_key", api_key))
    return nullptr;
  // Parameters that do not convert count as none. For Bedrock, parameters that carry no text
  // under "secret_key" (none, not a dict, a number there) leave the key without its secret: the
  // driver answers "No API key provided", as for a key record of the product API.
  std::optional<Json> params;
  if (params_obj != Py_None) {
    auto j = read_json(params_obj);
    if (j) params = std::move(*j);
    PyErr_Clear();
  }
  CancelToken cancel;
  auto pending = make_pending(cancel);
  if (!pending) return nullptr;
  if (!key_validation::is_supported(provider)) {
    pending->resolve(
        [&] { return convert_or_value_error(key_validation::unsupported_provider(provider)); });
    return pending->future();
  }
  spawn_batch(pending, cancel, [provider, api_key, params, cancel]() {
    return key_validation::validate_key(provider, api_key, params, default_services(), cancel);
  });
  return pending->future();
}

PyObject* clear_api_keys_cache(PyObject*, PyObject*) {
  veltrane::tasks::runtime();  // the runtime exists from here on, as for every module call
  // The clear runs here, on the calling thread: it needs only the cache lock, which no thread
  // ever holds while waiting for the interpreter lock, so it cannot deadlock with the workers.
  billing::key_cache().clear();
  Py_RETURN_NONE;
}

PyObject* py_generate_activity_id(PyObject*, PyObject*) {
  return py::str(activity::generate_activity_id());
}

PyObject* py_update_activity_sink_jwt(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* KEYWORDS[] = {"jwt", nullptr};
  PyObject* jwt_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:py_update_activity_sink_jwt",
                                   const_cast<char**>(KEYWORDS), &jwt_obj))
    return nullptr;
  std::string jwt;
  if (!py::arg_str(jwt_obj, "jwt", jwt) || !check_token(jwt, "jwt")) return nullptr;
  CancelToken cancel;
  auto pending = make_pending(cancel);
  if (!pending) return nullptr;
  spawn_job([pending, jwt = std::move(jwt)]() mutable {
    activity::activity_sink().update_jwt(std::move(jwt));
    pending->resolve([] { return py::none(); });
  });
  return pending->future();
}

// The service's own activities: the arguments read here; the record is made and queued, without
// waiting, by the activity library.
PyObject* py_submit_activity(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* NAMES[] = {"activity_id", "activity_type", "metadata",
                                          "started_at",  "completed_at",  "parent_activity_id",
                                          "dataset_id",  "chat_id",       "message_id",
                                          "credits",     "model",         "provider",
                                          "tool_name",   "prompt_key",    "query",
                                          "duration_ns"};
  PyObject* v[std::size(NAMES)] = {};
  if (!py::parse_args("py_submit_activity", args, kwargs, NAMES, 5, v)) return nullptr;
  activity::ServiceReport report;
  activity::AgentActivity& a = report.record;
  ActivityData& d = a.data;
  if (!py::arg_str(v[0], "activity_id", d.activity_id) ||
      !py::arg_str(v[1], "activity_type", d.activity_type) ||
      !py::arg_float_protocol(v[3], "started_at", report.started_at) ||
      !py::arg_float_protocol(v[4], "completed_at", report.completed_at))
    return nullptr;
  if (v[9] && !py::arg_float_protocol(v[9], "credits", report.credits)) return nullptr;
  struct OptText {
    std::size_t index;
    std::optional<std::string>& out;
  };
  const OptText texts[] = {{5, d.parent_activity_id}, {6, d.dataset_id},  {7, a.chat_id},
                           {8, a.message_id},         {10, d.model},      {11, d.provider},
                           {12, a.tool_name},         {13, d.prompt_key}, {14, d.query}};
  for (const auto& t : texts)
    if (v[t.index] && !py::arg_opt_str(v[t.index], NAMES[t.index], t.out)) return nullptr;
  if (v[15] && v[15] != Py_None) {
    std::int64_t n = 0;
    if (!py::arg_int64(v[15], "duration_ns", n)) return nullptr;
    report.duration_ns = n;
  }
  auto record = activity::service_record(std::move(report));
  if (!record) return py::raise_arg_value(record.error().argument, record.error().must);
  PyObject* id = py::str(record->data.activity_id);
  if (!id) return nullptr;
  py::Ref id_ref = py::Ref::steal(id);

  // A dict is written straight to its text and row, without the tree in between; anything the
  // writer does not take goes the tree's way, which reports what is wrong with it.
  if (auto written = write_metadata_from_py(v[2])) {
    activity::submit_service_activity(std::move(*record), written->text, written->source);
    return id_ref.release();
  }
  auto metadata = read_metadata(v[2]);
  if (!metadata) return py::raise_arg_value("metadata", metadata.error());
  activity::submit_service_activity(std::move(*record), std::move(*metadata));
  return id_ref.release();
}

// The signature line, then what a caller of the batch needs to know about stream callbacks.
constexpr const char* PY_CALL_LLM_DOC =
    "py_call_llm(user_id, requests, stream_callbacks=None)\n--\n\n"
    "Runs a batch of LLM requests; the awaitable resolves to the batch's responses.\n\n"
    "stream_callbacks holds one entry per request (None: that request does not stream). The\n"
    "request's streamed text is handed to its callable piece by piece, in order, one call at a\n"
    "time: the next piece waits until the call has finished. A coroutine function's coroutine\n"
    "runs as a task on the caller's event loop; a plain function runs on a native thread with\n"
    "the stack a plain thread has, and a slow one holds back only its own request. Each call\n"
    "runs in a copy of the context variables captured when py_call_llm was called. What a\n"
    "callback raises or returns is ignored. Once the awaitable is cancelled no further call\n"
    "starts.\n\n"
    "Interpreter exit waits for a plain callback that is running to return: one that never\n"
    "returns keeps the process from exiting. (Bounding that wait would let the interpreter\n"
    "finalise under a thread that is still inside Python.)";

PyMethodDef CORE_FUNCTIONS[] = {
    {"py_call_llm", py::entry<py_call_llm>(), METH_VARARGS | METH_KEYWORDS, PY_CALL_LLM_DOC},
    {"validate_key", py::entry<validate_key>(), METH_VARARGS | METH_KEYWORDS,
     "validate_key(provider, api_key, params=None)\n--\n\n"},
    {"clear_api_keys_cache", py::entry<clear_api_keys_cache>(), METH_NOARGS,
     "clear_api_keys_cache()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef ACTIVITY_FUNCTIONS[] = {
    {"py_generate_activity_id", py::entry<py_generate_activity_id>(), METH_NOARGS,
     "py_generate_activity_id()\n--\n\n"},
    {"py_update_activity_sink_jwt", py::entry<py_update_activity_sink_jwt>(),
     METH_VARARGS | METH_KEYWORDS, "py_update_activity_sink_jwt(jwt)\n--\n\n"},
    {"py_submit_activity", py::entry<py_submit_activity>(), METH_VARARGS | METH_KEYWORDS,
     "py_submit_activity(activity_id, activity_type, metadata, started_at, completed_at, "
     "parent_activity_id=None, dataset_id=None, chat_id=None, message_id=None, credits=0.0, "
     "model=None, provider=None, tool_name=None, prompt_key=None, query=None, "
     "duration_ns=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "ondrix", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The activity recording's registration step: its three functions, after the constant.
int register_activity_functions(PyObject* module) {
  return PyModule_AddFunctions(module, ACTIVITY_FUNCTIONS);
}

namespace {

PyObject* make_module() {
  veltrane::py::Ref m = veltrane::py::Ref::steal(PyModule_Create(&MODULE));
  if (!m) return nullptr;
  if (PyModule_AddFunctions(m.get(), CORE_FUNCTIONS) < 0) return nullptr;
  if (PyModule_AddIntConstant(m.get(), "MAX_POINT_CLOUD_POINTS", MAX_POINT_CLOUD_POINTS) < 0)
    return nullptr;
  if (register_activity_functions(m.get()) < 0) return nullptr;
  static std::once_flag drain_once;
  std::call_once(drain_once, [] {
    veltrane::py::asyncio::add_exit_drain([] { module_jobs().wait_idle(EXIT_DRAIN_BOUND); });
  });
  if (!veltrane::py::asyncio::arm_exit_guard()) return nullptr;
  return m.release();
}

}  // namespace
}  // namespace ondrix::python

PyMODINIT_FUNC PyInit_ondrix(void) { return veltrane::py::contain(ondrix::python::make_module); }
