// The application itself: start-up (GTK, the web context, the default icon), the event loop,
// exit requests with their run events, and restart. The other parts are named in
// app_internal.h.
#include <linux/close_range.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app_internal.h"
#include "codec/hex.h"
#include "codec/random.h"

namespace veltrane::webview {
namespace {

std::string random_nonce() {
  std::uint8_t bytes[24] = {};
  if (!codec::fill_random(bytes)) std::abort();  // no nonce, no safe command bridge
  return codec::hex(std::span<const std::uint8_t>(bytes));
}

// The share of the data folder's volume that gives `bytes`, as the engine reads its storage
// ratios (of the volume's capacity); the whole volume when that is smaller.
double storage_ratio(std::uint64_t bytes) {
  struct statvfs volume{};
  if (::statvfs(g_get_user_data_dir(), &volume) != 0 || volume.f_blocks == 0) return -1.0;
  double capacity = double(volume.f_blocks) * double(volume.f_frsize);
  return std::min(1.0, double(bytes) / capacity);
}

// The web engine's storage (IndexedDB, the cache API and the rest that the engine counts by
// origin) has a bound the page cannot pass: past its origin's share a write fails with the
// engine's QuotaExceededError, and all origins together stay within the total. The folders are
// the engine's defaults, so what the page stored before stays where it is.
WebKitWebContext* bounded_web_context() {
  double origin = storage_ratio(ORIGIN_STORAGE_BYTES), total = storage_ratio(TOTAL_STORAGE_BYTES);
  // Without the volume's size the engine cannot turn a share into bytes: no storage at all
  // rather than storage without a bound.
  if (origin < 0 || total < 0) origin = total = 0.0;
  // Named as the engine names them by default, so that the folder can be measured.
  const char* name = g_get_prgname() ? g_get_prgname() : "webkitgtk";
  std::string data_dir = std::filesystem::path(g_get_user_data_dir()) / name;
  std::string cache_dir = std::filesystem::path(g_get_user_cache_dir()) / name;
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                   "base-cache-directory", cache_dir.c_str(), "origin-storage-ratio", origin,
                   "total-storage-ratio", total, nullptr));
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return web;
}

}  // namespace

// Queues a std::function to the main loop, always, from any thread. g_main_context_invoke would
// run it at once on a thread that can take the context, which before the loop starts (or after
// it ended) is any thread: exit requests and run events then ran off the main thread. What is
// queued before the loop starts runs when it does.
void invoke_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

GtkApplication::GtkApplication(AppOptions options, RenderingChoice rendering, int argc, char** argv)
    : options_(std::move(options)), rendering_(rendering), nonce_(random_nonce()) {
  for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
}

GtkApplication*& GtkApplication::instance() {
  static GtkApplication* app = nullptr;
  return app;
}

bool GtkApplication::init() {
  web_context_ = bounded_web_context();
  WebKitWebContext* web = web_context_;
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(web);
  refuse_downloads(web);
  compile_content_rules();
  limit_network(web);
  watch_closes();
  watch_storage();
  if (options_.default_icon &&
      options_.default_icon->rgba.size() ==
          static_cast<size_t>(options_.default_icon->width * options_.default_icon->height * 4)) {
    const Icon& icon = *options_.default_icon;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return true;
}

std::string GtkApplication::engine_version() const {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

namespace {

// How often the engine's storage folder is measured.
constexpr guint STORAGE_CHECK_SECONDS = 2;

std::uint64_t bytes_under(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator
           it(root, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

}  // namespace

// The engine counts what a record of the page's IndexedDB takes against its quota, but not the
// blobs stored with it (they go to files of their own), so blobs alone could fill the disk
// within one run. The folder is measured, and past the total bound the stores that hold blobs
// are cleared: what the page stored is lost, and the bound holds.
void GtkApplication::watch_storage() {
  g_timeout_add_seconds(
      STORAGE_CHECK_SECONDS,
      +[](gpointer) -> gboolean {
        instance()->check_storage();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

void GtkApplication::check_storage() {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context_);
  const char* base = webkit_website_data_manager_get_base_data_directory(data);
  if (storage_clearing_ || !base) return;
  std::uint64_t used = bytes_under(base);
  if (used <= TOTAL_STORAGE_BYTES) return;
  log(quennet::Level::Error, "webview: the web engine's storage takes " +
                                 std::to_string(used >> 20) + " MiB, past its bound of " +
                                 std::to_string(TOTAL_STORAGE_BYTES >> 20) +
                                 " MiB; clearing the page's stored databases and caches");
  storage_clearing_ = true;
  auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES |
                                                   WEBKIT_WEBSITE_DATA_DOM_CACHE);
  webkit_website_data_manager_clear(
      data, types, 0, nullptr,
      +[](GObject* manager, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result,
                                                      &error)) {
          instance()->log(quennet::Level::Error,
                          std::string("webview: clearing the web engine's storage "
                                      "failed: ") +
                              (error ? error->message : "unknown error"));
          if (error) g_error_free(error);
        }
        instance()->storage_clearing_ = false;
      },
      nullptr);
}

int GtkApplication::run() {
  loop_running_ = true;
  if (!quit_requested_) gtk_main();
  loop_running_ = false;
  loop_done_ = true;
  return exit_code_;
}

void GtkApplication::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

void GtkApplication::exit(int code) {
  if (loop_done_) {
    // The program's exit work is registered with at_quick_exit; no destructor of a
    // process-wide object runs while other threads may still use it.
    std::fflush(nullptr);
    std::quick_exit(code);
  }
  invoke_on_main([this, code] { request_exit(code); });
}

void GtkApplication::restart() {
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  // Nothing of this instance (sockets, pipes, its own rendering choice) passes into the next.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // An explicit environment taken under the environment lock, as for every child process,
  // without this instance's rendering choice: the process environment is not written now.
  std::vector<std::string> env = restart_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", args.data(), envp.data());
  // exec failed: the instance still ends as asked, with the failure visible.
  std::perror("restart failed");
  std::_Exit(1);
}

void GtkApplication::log(quennet::Level level, const std::string& message) const {
  if (options_.log) options_.log(level, message);
}

void GtkApplication::request_exit(std::optional<int> code) {
  if (quit_requested_) return;
  bool prevented = false;
  if (options_.on_run_event)
    options_.on_run_event(RunEvent{RunEventKind::ExitRequested, code, [&] { prevented = true; }});
  if (prevented) return;
  if (options_.on_run_event) options_.on_run_event(RunEvent{RunEventKind::Exit, code, {}});
  exit_code_ = code.value_or(0);
  quit_requested_ = true;
  if (!loop_running_) return;
  // Inside a loop of a dialog's own (a print dialog, a modal dialog of the engine's) the event
  // loop cannot end before that one does, which waits on the user; gtk_main_quit would even end
  // the dialog's loop instead of ours when it is a nested gtk_main. The exit has had its run
  // events: end the process here, as the end of the loop would.
  if (g_main_depth() > 1 || gtk_main_level() > 1) {
    loop_done_ = true;
    std::fflush(nullptr);
    std::quick_exit(exit_code_);
  }
  gtk_main_quit();
}

std::expected<std::shared_ptr<Application>, std::string> Application::create(AppOptions options,
                                                                             int argc,
                                                                             char** argv) {
  if (GtkApplication::instance()) return std::unexpected(std::string("the application exists"));
  // Read by GDK when it opens the display and by WebKit when it starts: before either.
  RenderingChoice rendering = prepare_rendering();
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string(NO_DISPLAY));
  auto app = std::make_shared<GtkApplication>(std::move(options), rendering, argc, argv);
  GtkApplication::instance() = app.get();
  app->init();
  return app;
}

}  // namespace veltrane::webview
