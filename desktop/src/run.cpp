// Program entry and start-up.
#include <pthread.h>
#include <quennet/quennet.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "analytics.h"
#include "app_state.h"
#include "deep_link.h"
#include "desktop/build_stamp.h"
#include "desktop/config.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "plugins/page_bytes.h"
#include "plugins/plugins.h"
#include "procenv/procenv.h"
#include "runtime_seam.h"
#include "settings/settings.h"
#include "single_instance.h"
#include "tasks/thread_start.h"
#include "webview/webview.h"

#ifndef VELTRANE_DESKTOP_SOURCE_DIR
#error "the build passes the desktop program's source directory"
#endif

namespace veltrane::desktop {
namespace {

using quennet::Level;
constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
constexpr std::string_view WEB_VIEW_TARGET = "webview";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "veltrane: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The text for a failed start of the window layer. Without a display nothing else was tried, so
// the text names the display and the way to run without a desktop session.
std::string window_layer_failure(const std::string& error) {
  if (error != webview::NO_DISPLAY) return "failed to build the application: " + error;
  std::string x11 = procenv::get_or_empty("DISPLAY");
  std::string wayland = procenv::get_or_empty("WAYLAND_DISPLAY");
  std::string which = x11.empty() && wayland.empty()
                          ? "no display is set (neither DISPLAY nor WAYLAND_DISPLAY)"
                          : "cannot open the display " + (x11.empty() ? wayland : x11);
  return which + ": the program needs a graphical session; without one, start it under xvfb-run";
}

void set_env(const char* name, const std::string& value) {
  if (!procenv::set(name, value)) fatal(std::string("failed to set ") + name);
}

// Keeps the C interface in the executable, where the embedded service looks it up.
void* const C_INTERFACE[] = {
    reinterpret_cast<void*>(&quennet_register),
    reinterpret_cast<void*>(&quennet_free),
    reinterpret_cast<void*>(&quennet_trace),
    reinterpret_cast<void*>(&quennet_debug),
    reinterpret_cast<void*>(&quennet_info),
    reinterpret_cast<void*>(&quennet_warn),
    reinterpret_cast<void*>(&quennet_error),
    reinterpret_cast<void*>(&quennet_log_with_extra),
    reinterpret_cast<void*>(&quennet_set_client_fields),
    reinterpret_cast<void*>(&quennet_get_log_file_path),
    reinterpret_cast<void*>(&quennet_get_archived_log_files),
    reinterpret_cast<void*>(&quennet_clear_all_logs),
    reinterpret_cast<void*>(&quennet_free_string),
};

quennet::LogWritePolicy write_policy() {
  quennet::LogWritePolicy policy{{"ODX"}, false, false};
  // Test builds may turn the console and the file on to observe the program's records.
  std::string asked = settings::test_override("LOG_POLICY");
  if (asked.find("console") != std::string::npos || asked == "all") policy.console = true;
  if (asked.find("file") != std::string::npos || asked == "all") policy.file = true;
  return policy;
}

// Builds the application context on a thread with an 8 MiB stack.
AppContext build_context() {
  struct Job {
    std::optional<AppContext> context;
    bool panicked = false;
  } job;
  auto thread = tasks::start_sized_thread("context", CONTEXT_THREAD_STACK,
                                          tasks::ThreadJoin::Joinable, [&job] {
                                            try {
                                              job.context = run_inner();
                                            } catch (...) {
                                              job.panicked = true;
                                            }
                                          });
  if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
  pthread_join(*thread, nullptr);
  if (job.panicked || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

// Everything the program and the service read from the process environment, written here
// before the program's first thread and then sealed: GTK, X11, the web engine and the C library
// read the environment on their threads without the environment lock, and adding a variable
// frees the array they walk. Values known only later reach the service another way.
void prepare_environment() {
  // The service finds the project's own files from the source tree the program was built from.
  std::filesystem::path source_dir(VELTRANE_DESKTOP_SOURCE_DIR);
  if (!source_dir.has_parent_path() || source_dir.parent_path() == source_dir)
    fatal("desktop must be nested in repo root");
  set_env("VELTRANE_PROJECT_ROOT", source_dir.parent_path().string());
  // The installer the service runs reads the package-index key from the environment.
  set_env("PYX_API_KEY", settings::value(settings::Setting::PACKAGE_INDEX_KEY));
  // The service reads the analytics key and the API base from the environment.
  set_env("POSTHOG_PROJECT_KEY", settings::value(settings::Setting::ANALYTICS_KEY));
  set_env("CLOUD_API_BASE_URL", settings::value(settings::Setting::PRODUCT_API_BASE));
  // Directories first: DATA_DIR, CACHE_DIR, the identity and the log writer all read them.
  AppDirs dirs = resolve_app_dirs();
  if (dirs.log) set_env("VELTRANE_LOG_DIR", dirs.log->string());
  if (dirs.data) set_env("VELTRANE_DATA_DIR", dirs.data->string());
  if (dirs.cache) set_env("VELTRANE_CACHE_DIR", dirs.cache->string());
  // The service reads the identity from the environment; the file keeps it across starts.
  const MachineIdRecord& id = MACHINE_ID_RECORD();
  set_env("VELTRANE_MACHINE_ID", id.machine_id);
  set_env("VELTRANE_MACHINE_ID_READABLE", id.machine_id_readable);
  if (dirs.data)
    for (const auto& [name, value] : runtime_seam::service_environment(*dirs.data))
      set_env(name.c_str(), value);
  // The boot's time is known only once threads run: its name goes in now, its value later.
  if (!runtime_seam::reserve_boot_timer_variable()) fatal("cannot reserve VELTRANE_BOOT_TIMER_MS");
  // Read by GDK when it opens the display and by WebKit when it starts.
  (void)webview::prepare_rendering();
  procenv::seal();
}

// Test builds may hold the process after its exit work, as a slow drain would, so tests can
// see what still runs then. Registered first, so it runs last.
void hold_exit_for_tests() {
  static long hold_ms = std::atol(settings::test_override("EXIT_HOLD_MS").c_str());
  if (hold_ms <= 0) return;
  auto hold = [] {
    timespec t{hold_ms / 1000, (hold_ms % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0) {
    }
  };
  std::atexit(hold);
  std::at_quick_exit(hold);
}

}  // namespace

void run(int argc, char** argv) {
  hold_exit_for_tests();
  prepare_environment();
  // Taking an address keeps the C interface in the executable, where the service looks it up.
  [[maybe_unused]] void* volatile keep = C_INTERFACE[0];
  // Set before the first record, so no record reaches the console or the file (unless a test
  // build asks for them).
  quennet::set_write_policy(write_policy());
  // The built-in module must be in the table before any interpreter can start.
  runtime_seam::register_ondrix_inittab();
  // The settings the setup step and the page configuration use, read once so that both see the
  // same values; the service reads the analytics key and API base from the environment.
  auto state = std::make_shared<AppState>();
  // A later launch hands its links to the running instance and ends here, before any window.
  claim_single_instance(*state, argc, argv);
  register_program_commands(state->commands);
  state->setup.port = service_port();
  state->setup.product_api_base = settings::value(settings::Setting::PRODUCT_API_BASE);
  state->setup.payments_key = settings::value(settings::Setting::PAYMENTS_KEY);
  state->setup.analytics_key = settings::value(settings::Setting::ANALYTICS_KEY);
  // The shutdown handles and progress tracker are part of the state already.
  init_analytics(state->setup.analytics_key, settings::value(settings::Setting::ANALYTICS_HOST));

  // The context is built on a thread of its own because it needs a larger stack than the main
  // thread may have.
  AppContext context = build_context();

  // Every page command and run event goes through the state, which outlives the event loop.
  webview::AppOptions options;
  options.identifier = context.identifier;
  options.content_security_policy = context.content_security_policy;
  options.frame_origins = context.frame_origins;
  options.assets = context.assets;
  options.plugin_scripts = context.plugin_scripts;
  options.default_icon = context.default_icon;
  // The layer checks every plug-in command against the access list after the sender check and
  // before this dispatcher.
  options.access = context.access;
  options.max_message_bytes = MAX_COMMAND_MESSAGE_BYTES;
  options.on_command = [state](webview::Invocation& inv) { return dispatch_command(*state, inv); };
  options.on_run_event = [state](const webview::RunEvent& e) { handle_run_event(*state, e); };
  // A followed link goes to the browser only within the opener's reach.
  options.open_external = [access = context.access](std::string_view window,
                                                    const std::string& url) {
    return access && open_followed_link(*access, window, url);
  };
  // The web engine's compiled rules live in the data folder, which no page reads by any name.
  if (auto data = state->app->app_data_dir()) options.private_dir = *data / "webview";
  // The layer's own records join the page's under the web view's tag.
  options.log = [](quennet::Level level, std::string_view message) {
    auto lvl = static_cast<std::uint8_t>(level);
    if (web_log_filter(lvl, WEB_VIEW_TARGET))
      forward_web_log(lvl, WEB_VIEW_TARGET, 0,
                      format_web_log_line(lvl, WEB_VIEW_TARGET, message, std::time(nullptr)));
  };
  auto web = webview::Application::create(std::move(options), argc, argv);
  if (!web) fatal(window_layer_failure(web.error()));
  state->app->attach(*web);
  if (auto ok = setup_app(*state); !ok) fatal("failed to build the application: " + ok.error());
  single_instance_ready(*state);

  // The process ends with the code the ending request carried, after the buffers are out.
  end_process((*web)->run());
}

}  // namespace veltrane::desktop
