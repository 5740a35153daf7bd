// The service thread: the embedded interpreter, sys.path, the published modules and the
// service's entry point; and the orderly shutdown that asks the service to stop.
#include "runtime/python_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/no_destructor.h"
#include "base/try.h"
#include "codec/debug_quote.h"
#include "layout_internal.h"
#include "log_internal.h"
#include "port_owner_internal.h"
#include "procenv/procenv.h"
#include "process_internal.h"
#include "pyhelp/pyhelp.h"  // Python.h first
#include "python_bootstrap_internal.h"
#include "python_runtime_internal.h"
#include "runtime/reports.h"
#include "settings/build_record.h"
#include "settings/settings.h"
#include "tasks/thread_start.h"
#include "utf8/utf8.h"
#include "veltrane/settings_generated.h"

extern "C" PyObject* PyInit_ondrix();

namespace veltrane::runtime {
namespace {

namespace fs = std::filesystem;
using py::Ref;

constexpr std::size_t SERVICE_STACK_BYTES = 2 * 1024 * 1024;
constexpr std::chrono::seconds ENTRYPOINT_REPORT_BOUND{10};
constexpr const char* ENTRY_SCRIPT =
    "\nimport veltrane.entrypoint\nveltrane.entrypoint.start_server()\n";
constexpr const char* ATEXIT_SCRIPT = "\nimport atexit\natexit._run_exitfuncs()\n";

std::once_flag ONDRIX_INITTAB;
std::mutex& interpreter_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> interpreter_started{false};

// The boot's time when it started the service. It is in the process environment, in the room
// reserved for it before the first thread (reserve_boot_timer_variable), and in the service's
// os.environ, also when the interpreter started before it was known. Never destroyed, like
// everything a thread may read while the process exits.
std::mutex& boot_timer_lock() {
  static std::mutex m;
  return m;
}
std::string& boot_timer_text() {
  static base::NoDestructor<std::string> text;
  return *text;
}
std::atomic<int> running_services{0};

// What the waits for the service know of this program's own service. The service thread writes
// it whenever its service ends, also while the process exits.
struct ServiceRecord {
  std::mutex mu;
  bool started = false;  // a service thread was started in this process
  bool running = false;
  std::string ended_reason;
  bool port_in_use = false;  // another program listened on the port when the service ended
  std::atomic<std::uint16_t> port{0};
};
ServiceRecord& service_record() {
  static base::NoDestructor<ServiceRecord> record;
  return *record;
}

// The service can no longer answer; the first end of a start counts, with its reason.
void service_ended(const std::string& reason) {
  ServiceRecord& r = service_record();
  std::lock_guard lock(r.mu);
  if (!r.running) return;
  r.running = false;
  r.ended_reason = reason;
  std::uint16_t port = r.port.load();
  r.port_in_use = port != 0 && port_listener(port) == PortListener::Other;
}

// Takes the interpreter lock for this thread, starting the interpreter first when no thread
// has yet: without its own signal handlers, then attached like every later acquisition.
PyGILState_STATE acquire_interpreter() {
  {
    std::lock_guard lock(interpreter_mutex());
    if (!Py_IsInitialized()) {
      Py_InitializeEx(0);
      PyEval_SaveThread();
      interpreter_started = true;
    }
  }
  return PyGILState_Ensure();
}

struct FatalThreadError {
  std::string text;
};

// The error text of a failed step, with the Python error's description.
[[noreturn]] void fatal(const char* text) {
  std::string description = py::fetch_error_text();
  throw FatalThreadError{std::string(text) + ": " + description};
}

bool set_attr(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  int rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

// Puts the boot's time into os.environ, the mapping the service reads: the interpreter copied
// the process environment when it started, which may have been before the boot knew the time.
// os.environ is not written through (its putenv would grow the process environment while
// threads read it); the process environment has the value in place already. Nothing is put
// there when no boot recorded a time (a set-up the page ran).
bool publish_boot_timer() {
  std::string text;
  {
    std::lock_guard lock(boot_timer_lock());
    text = boot_timer_text();
  }
  if (text.empty()) return true;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref environ = os ? Ref::steal(PyObject_GetAttrString(os.get(), "environ")) : Ref();
  // os.environ writes through putenv; its own table of values is `_data`, keyed and valued by
  // its encoders.
  Ref data = environ ? Ref::steal(PyObject_GetAttrString(environ.get(), "_data")) : Ref();
  Ref key =
      data ? Ref::steal(PyObject_CallMethod(environ.get(), "encodekey", "s", BOOT_TIMER_VARIABLE))
           : Ref();
  Ref value = key ? Ref::steal(PyObject_CallMethod(environ.get(), "encodevalue", "s", text.c_str()))
                  : Ref();
  return value && PyObject_SetItem(data.get(), key.get(), value.get()) == 0;
}

bool publish_build_stamp() {
  BuildStampValues stamp = build_stamp_values();
  Ref module = Ref::steal(PyModule_New("veltrane.desktop_build_stamp"));
  if (!module) return false;
  if (!set_attr(module.get(), "BUILD_TYPE", py::str(stamp.build_type)) ||
      !set_attr(module.get(), "IS_RELEASE", PyBool_FromLong(1)) ||
      !set_attr(module.get(), "IS_PRODUCTION",
                PyBool_FromLong(settings::is_production_build_type(stamp.build_type))) ||
      !set_attr(module.get(), "RUNTIME_MODE", py::str("embedded")) ||
      !set_attr(module.get(), "LOG_CONSOLE", PyBool_FromLong(0)) ||
      !set_attr(module.get(), "LOG_FILE", PyBool_FromLong(0)) ||
      !set_attr(module.get(), "APP_VERSION", py::str(stamp.app_version)) ||
      !set_attr(module.get(), "GIT_SHA", py::str(stamp.git_sha)) ||
      !set_attr(module.get(), "STAMP_EPOCH", py::str(stamp.stamp_epoch))) {
    return false;
  }
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return false;
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return false;
  if (PyObject_SetItem(modules.get(), py::Ref::steal(py::str("veltrane.desktop_build_stamp")).get(),
                       module.get()) != 0) {
    return false;
  }
  // The package's own initialisation may read the stamp from sys.modules already.
  Ref package = Ref::steal(PyImport_ImportModule("veltrane"));
  if (!package || PyObject_SetAttrString(package.get(), "desktop_build_stamp", module.get()) != 0) {
    PyErr_Clear();
  }
  return true;
}

// Runs a script in __main__; true when it raised nothing. The exception stays set otherwise.
bool run_script(const char* script) {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return false;
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  Ref code = Ref::steal(Py_CompileString(script, "<string>", Py_file_input));
  if (!code) return false;
  Ref result = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
  return static_cast<bool>(result);
}

// The analytics report of a failed entry point: sent without the interpreter lock and bounded,
// so that the shutdown trigger and other Python users are never held up behind it.
void report_entrypoint_error(const AppPtr& app, const std::string& error_text) {
  Py_BEGIN_ALLOW_THREADS;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool started = true;
  try {
    tasks::start_thread("boot-report", [app, error_text, done] {
      capture_boot_issue(*app, "python_entrypoint", "entrypoint_error: " + error_text);
      done->set_value();
    });
  } catch (const std::system_error& e) {
    started = false;
    runtime_log.warn(std::string("Boot issue report not sent: no thread for it (") + e.what() +
                     ")");
  }
  if (started && finished.wait_for(ENTRYPOINT_REPORT_BOUND) != std::future_status::ready) {
    runtime_log.warn("Boot issue report did not complete in time");
  }
  Py_END_ALLOW_THREADS;
}

void service_body(const AppPtr& app, const std::string& site,
                  const std::optional<std::string>& source_root) {
  runtime_log.trace("In Python thread, acquiring GIL...");
  PyGILState_STATE gil = acquire_interpreter();
  struct Release {
    PyGILState_STATE state;
    ~Release() { PyGILState_Release(state); }
  } release{gil};

  runtime_log.trace("GIL acquired, setting up sys.path...");
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) fatal("Failed to import sys");
  Ref path = Ref::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!path) fatal("Failed to get sys.path");
  if (source_root) {
    Ref r = Ref::steal(PyObject_CallMethod(path.get(), "insert", "is", 0, source_root->c_str()));
    if (!r) fatal("Failed to add source root to sys.path");
  }
  Ref r = Ref::steal(PyObject_CallMethod(path.get(), "insert", "is", 0, site.c_str()));
  if (!r) fatal("Failed to add venv to sys.path");
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) fatal("Failed to get sys.modules");

  Ref ondrix = Ref::steal(PyImport_ImportModule("ondrix"));
  if (!ondrix || PyMapping_SetItemString(modules.get(), "veltrane.lms.ondrix", ondrix.get()) != 0) {
    PyErr_Clear();
  }

  if (!publish_boot_timer()) {
    runtime_log.error(std::string("Failed to set ") + BOOT_TIMER_VARIABLE + ": " +
                      py::fetch_error_text());
  }

  if (!publish_build_stamp()) {
    std::string text = "Failed to load build stamp module: " + py::fetch_error_text();
    runtime_log.error(text);
    service_ended(text);
    return;
  }

  runtime_log.trace("Starting veltrane.entrypoint.start_server()...");
  if (!run_script(ENTRY_SCRIPT)) {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
      PyErr_Clear();
      runtime_log.trace("Python server exited");
    } else {
      std::string text = py::fetch_error_text();
      runtime_log.error("Python server error: " + text);
      // Known to have ended before the report, which may take a while to send.
      service_ended(text);
      report_entrypoint_error(app, text);
    }
  }
  if (!run_script(ATEXIT_SCRIPT)) {
    runtime_log.error("Failed to run Python atexit handlers: " + py::fetch_error_text());
  }
}

struct ThreadArgs {
  AppPtr app;
  std::string site;
  std::optional<std::string> source_root;
  std::shared_ptr<ServiceThread::State> state;
};

void* service_thread_main(void* raw) {
  std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(raw));
  try {
    service_body(args->app, args->site, args->source_root);
  } catch (const FatalThreadError& e) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    service_ended(e.text);
    args->state->abnormal = true;
  } catch (...) {
    // What went wrong, not only that something did.
    std::string text = "unexpected failure";
    try {
      throw;
    } catch (const std::exception& e) {
      text += std::string(": ") + e.what();
    } catch (...) {
      text += " (not a std::exception)";
    }
    std::fprintf(stderr, "python-server: %s\n", text.c_str());
    service_ended(text);
    args->state->abnormal = true;
  }
  service_ended("");
  args->state->finished = true;
  --running_services;
  return nullptr;
}

}  // namespace

void register_ondrix_inittab() {
  std::call_once(ONDRIX_INITTAB, [] {
    if (Py_IsInitialized()) {
      Py_FatalError("register_ondrix_inittab called after the interpreter started");
    }
    PyImport_AppendInittab("ondrix", PyInit_ondrix);
  });
}

fs::path venv_site_dir(const fs::path& venv, const std::string& python_dir) {
  return venv / "lib" / python_dir / "site-packages";
}

std::optional<fs::path> find_wheel_file(const fs::path& resource_dir) {
  fs::path dist = resource_dir / RESOURCE_DIST_DIR;
  runtime_log.trace("Looking for wheel files in: " + codec::debug_path(dist));
  std::error_code ec;
  fs::directory_iterator probe(dist, ec);
  if (ec) {
    runtime_log.error("Failed to read wheel directory " + codec::debug_path(dist) + ": " +
                      os_error_text(ec.value()));
    return std::nullopt;
  }
  auto wheel = first_wheel_in(dist);
  if (!wheel) {
    runtime_log.error("No wheel file found in " + codec::debug_path(dist));
    return std::nullopt;
  }
  runtime_log.trace("Found wheel file: " + codec::debug_path(*wheel));
  return wheel;
}

std::mutex& stamp_mutex() {
  static std::mutex m;
  return m;
}
std::optional<BuildStampValues>& stamp_override() {
  // The service thread reads it while the process exits.
  static base::NoDestructor<std::optional<BuildStampValues>> v;
  return *v;
}

void set_build_stamp_values(BuildStampValues values) {
  std::lock_guard lock(stamp_mutex());
  stamp_override() = std::move(values);
}

BuildStampValues build_stamp_values() {
  {
    std::lock_guard lock(stamp_mutex());
    if (stamp_override()) return *stamp_override();
  }
  return {std::string(settings::build_type()), VELTRANE_APP_VERSION,
          std::string(settings::git_sha().substr(0, 7)), std::string(settings::stamp_epoch())};
}

void note_service_port(std::uint16_t port) { service_record().port = port; }
std::uint16_t noted_service_port() { return service_record().port.load(); }

ServiceState service_state() {
  ServiceRecord& r = service_record();
  std::lock_guard lock(r.mu);
  ServiceState out;
  out.running = r.running;
  out.started = r.started;
  out.port_in_use = r.started && !r.running && r.port_in_use;
  if (r.started && !r.running)
    out.stopped = service_stopped_text(r.ended_reason, r.port.load(), r.port_in_use);
  return out;
}

std::string service_stopped_text(const std::string& reason, std::uint16_t port, bool port_in_use) {
  std::string where = port ? "port " + std::to_string(port) : std::string("its port");
  // A port already taken is what ends a service at its start on a shared machine.
  if (port_in_use)
    return "The application service could not start: " + where + " is in use by another program.";
  std::string text = "The application service on " + where + " has stopped";
  return text + (reason.empty() ? std::string(".") : " (" + reason + ").");
}

std::vector<std::pair<std::string, std::string>> service_environment(const fs::path& data_dir) {
  return {{"PYTHONHOME", DataLayout{data_dir}.python_home().string()},
          {"VELTRANE_EMBEDDED", "true"}};
}

bool reserve_boot_timer_variable() {
  return procenv::reserve(BOOT_TIMER_VARIABLE, BOOT_TIMER_WIDTH);
}

void set_boot_timer_millis(std::string millis) {
  std::lock_guard lock(boot_timer_lock());
  // Where nothing was reserved (a test of the boot alone) the service still finds it in its
  // os.environ, and only there.
  (void)procenv::replace_reserved(BOOT_TIMER_VARIABLE, millis);
  boot_timer_text() = std::move(millis);
}

std::expected<std::optional<ServiceThread>, std::string> start_python_server(AppPtr app) {
  register_ondrix_inittab();
  ASSIGN_OR_RETURN(auto root, get_app_data_dir(*app));
  DataLayout d{root};
  fs::path site = venv_site_dir(d.venv(), PYTHON_LIB_DIR_NAME);
  fs::path home = d.python_home();
  std::error_code ec;
  if (!fs::exists(fs::status(site, ec)))
    return std::unexpected("Production venv not found at " + codec::debug_path(site));
  // Two services in one interpreter would fight over the port and the service's own state: while
  // this run's service thread runs, a start starts nothing. The claim is taken in one step, so
  // two starts at once (the boot's and a page command's) start one thread between them.
  int none = 0;
  if (!running_services.compare_exchange_strong(none, 1)) return std::optional<ServiceThread>();
  struct Claim {
    bool kept = false;
    ~Claim() {
      if (!kept) --running_services;
    }
  } claim;

  runtime_log.trace("Initializing Python server...");
  runtime_log.trace("Venv site-packages: " + codec::debug_path(site));
  std::string site_text = site.string();
  if (!veltrane::utf8::is_valid(site_text))
    return std::unexpected(std::string("Failed to convert venv path to string"));
  // No directory of sources beside the installed package in this program.
  std::optional<std::string> source_root;
  if (source_root) runtime_log.trace("Source root: " + codec::debug_path(fs::path(*source_root)));
  std::string home_text = home.string();
  if (!veltrane::utf8::is_valid(home_text)) {
    return std::unexpected(std::string("Failed to convert python home to string"));
  }
  // PYTHONHOME, VELTRANE_EMBEDDED and the machine identity went into the environment at start
  // (service_environment), before any thread could read it.
  if (procenv::get_or_empty("PYTHONHOME") != home_text)
    return std::unexpected("Python home is not " + codec::debug_path(home));
  runtime_log.trace("Setting PYTHONHOME to: " + home_text);

  auto [machine_id, readable] = machine_identity();
  runtime_log.trace("Machine id: " + machine_id.substr(0, 16));
  runtime_log.trace("Machine id readable: " + readable);
  runtime_log.trace("Starting Python thread...");

  auto state = std::make_shared<ServiceThread::State>();
  auto* args = new ThreadArgs{std::move(app), site_text, std::move(source_root), state};
  {
    ServiceRecord& r = service_record();
    std::lock_guard lock(r.mu);
    r.running = r.started = true;
    r.ended_reason.clear();
  }
  auto thread =
      tasks::start_sized_thread("python-server", SERVICE_STACK_BYTES, tasks::ThreadJoin::Joinable,
                                [args] { service_thread_main(args); });
  if (!thread) {
    service_ended("");
    delete args;
    return std::unexpected("Failed to spawn python server thread: " + thread.error());
  }
  claim.kept = true;  // the thread gives it back when it ends
  return std::optional<ServiceThread>(ServiceThread(*thread, state));
}

void wait_for_python_shutdown(ServiceThread handle, std::chrono::milliseconds deadline) {
  runtime_log.trace("Waiting for Python server to shutdown...");
  auto promise = std::make_shared<std::promise<ServiceThread::JoinResult>>();
  auto result = promise->get_future();
  try {
    auto held = std::make_shared<ServiceThread>(std::move(handle));
    tasks::start_thread("service-join", [held, promise] { promise->set_value(held->join()); });
  } catch (const std::system_error& e) {
    runtime_log.error(std::string("Python server shutdown monitor could not start: ") + e.what());
    return;
  }
  promise.reset();
  if (result.wait_for(deadline) != std::future_status::ready) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    runtime_log.error("Python server shutdown timed out after " + std::to_string(secs) + "s");
    return;
  }
  try {
    if (result.get() == ServiceThread::JoinResult::Normal) {
      runtime_log.trace("Python server shutdown complete");
    } else {
      runtime_log.error("Python server thread panicked during shutdown");
    }
  } catch (const std::future_error&) {
    runtime_log.error("Python server shutdown monitor disconnected");
  }
}

std::chrono::milliseconds shutdown_deadline() {
  std::string text = settings::test_override("SHUTDOWN_DEADLINE_MS");
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 10) {
    return std::chrono::milliseconds(std::stol(text));
  }
  return SHUTDOWN_DEADLINE;
}

void shutdown_python(ServerSlotPtr server_slot, std::optional<std::chrono::milliseconds> deadline) {
  runtime_log.trace("Triggering Python shutdown...");
  if (!interpreter_started.load()) {
    // Starting an interpreter only to ask it to stop would run it with whatever home the
    // environment holds; with no interpreter there is no service to stop.
    runtime_log.trace("Python interpreter never started, nothing to trigger");
  } else {
    PyGILState_STATE gil = PyGILState_Ensure();
    Ref module = Ref::steal(PyImport_ImportModule("veltrane.entrypoint"));
    Ref fn = module ? Ref::steal(PyObject_GetAttrString(module.get(), "trigger_shutdown")) : Ref();
    Ref result = fn ? Ref::steal(PyObject_CallNoArgs(fn.get())) : Ref();
    if (!result) {
      runtime_log.error("Failed to trigger Python shutdown: " + py::fetch_error_text());
    } else {
      runtime_log.trace("Python shutdown triggered successfully");
    }
    result = Ref();
    fn = Ref();
    module = Ref();
    PyGILState_Release(gil);
  }
  if (!server_slot) return;
  std::lock_guard lock(server_slot->mutex);
  std::optional<ServiceThread> handle = std::exchange(server_slot->handle, std::nullopt);
  if (!handle) return;
  wait_for_python_shutdown(std::move(*handle), deadline.value_or(shutdown_deadline()));
}

}  // namespace veltrane::runtime
