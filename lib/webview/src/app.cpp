// The application itself: start-up (GTK, the web context, the default icon), the event loop,
// exit requests with their run events, and restart. The other parts are named in
// app_internal.h.
#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(web);
  refuse_downloads(web);
  compile_content_rules();
  limit_network(web);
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

void GtkApplication::log(int level, const std::string& message) const {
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
  if (loop_running_) gtk_main_quit();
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
