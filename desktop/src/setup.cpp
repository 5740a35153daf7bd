// The setup step: runs once on the main thread while the application is built.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_state.h"
#include "codec/debug_quote.h"
#include "deep_link.h"
#include "desktop/build_stamp.h"
#include "desktop/config.h"
#include "desktop/machine_id.h"
#include "desktop_core/log.h"
#include "plugins/plugins.h"
#include "runtime_seam.h"
#include "settings/settings.h"
#include "updater.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

constexpr int WINDOW_WIDTH = 1400;
constexpr int WINDOW_HEIGHT = 900;
constexpr webview::Rgba WINDOW_BACKGROUND{19, 18, 25, 255};

// A start-up script a test build may add after the configuration line.
std::optional<std::string> test_page_script() {
  std::string path = settings::test_override("TEST_PAGE_SCRIPT");
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<void, std::string> setup_app(AppState& state) {
  // The directories and the identity went into the environment before the first thread.
  AppDirs dirs = resolve_app_dirs();
  if (dirs.log)
    dsk_log(Level::Trace, "Log dir: " + codec::debug_path(*dirs.log));
  else
    dsk_log(Level::Warn, "Failed to resolve app log dir");
  if (dirs.data)
    dsk_log(Level::Trace, "Data dir: " + codec::debug_path(*dirs.data));
  else
    dsk_log(Level::Warn, "Failed to resolve app data dir");
  if (dirs.cache)
    dsk_log(Level::Trace, "Cache dir: " + codec::debug_path(*dirs.cache));
  else
    dsk_log(Level::Warn, "Failed to resolve app cache dir");

  // The file keeps the identity across starts.
  const MachineIdRecord& id = MACHINE_ID_RECORD();
  write_machine_id_file();
  remove_stale_update_files(process_updater_config());

  // Every ingestion row carries these, so they are set before the boot task logs anything.
  const BuildStamp& stamp = BUILD_STAMP();
  quennet::set_client_fields({
      {"machine_id", id.machine_id},
      {"machine_id_readable", id.machine_id_readable},
      {"version", std::string(stamp.app_version)},
      {"git_sha", std::string(stamp.git_sha)},
      {"os", "linux"},
      {"arch", "x86_64"},
      {"hostname", host_name_value()},
  });

  // The page reads its configuration before its own scripts run, so it goes in as a start-up
  // script of the window.
  PageConfig page;
  page.api_port = state.setup.port;
  page.is_production = stamp.is_production();
  page.cloud_base_url = state.setup.product_api_base;
  page.stripe_publishable_key = state.setup.payments_key;
  page.posthog_project_key = state.setup.analytics_key;
  page.machine_id = id.machine_id;
  page.machine_id_readable = id.machine_id_readable;
  page.app_version = stamp.app_version;
  page.git_sha = stamp.git_sha;
  page.has_datasets = has_datasets(DATA_DIR(), CACHE_DIR(), cache_base_dir());
  std::vector<std::string> init_scripts = {page_config_script(page)};
  if (auto script = test_page_script()) init_scripts.push_back(*script);

  // Signal tasks before the boot task can start an interpreter, which would claim SIGINT.
  install_signal_handlers(state.app, state.shutdown);

  // The links of the command line; later ones come from launches that hand over to this one.
  log_startup_links();

  // The page's file reach, its data-folder index walked from now on a thread of its own, so that
  // no read of the page waits for that walk.
  page_path_scope(state).prepare_index();

  // The boot task reports through the machine identity, so the hooks go in before it starts.
  runtime_seam::connect_reports();
  runtime_seam::start_boot_task(state.app, state.tracker, state.shutdown, state.setup.port);

  // The main window stays hidden until the page calls frontend_ready, so no blank frame shows.
  webview::WindowOptions window;
  window.label = "main";
  window.title = PRODUCT_NAME;
  window.width = WINDOW_WIDTH;
  window.height = WINDOW_HEIGHT;
  window.centered = true;
  window.maximized = true;
  window.visible = false;
  window.background = WINDOW_BACKGROUND;
  window.url = webview::asset_origin() + "/index.html";
  window.init_scripts = std::move(init_scripts);
  // The page reads its own service's answers, which carry no CORS headers; which local ports
  // the page may reach at all is the policy's connect-src (the service's port only).
  window.cors_allowlist = {"http://localhost/*", "http://127.0.0.1/*"};
  window.console_to_stdout =
      settings::test_override("LOG_POLICY").find("console") != std::string::npos;
  return state.app->web()->create_window(window);
}

}  // namespace veltrane::desktop
