// The single-instance claim at start-up, and what the running instance does with a later launch.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app_state.h"
#include "deep_link.h"
#include "desktop/config.h"
#include "desktop_core/log.h"
#include "oneinstance/oneinstance.h"
#include "procenv/procenv.h"
#include "utf8/utf8.h"

namespace veltrane::desktop {
namespace {

using quennet::Level;

// The exit status of a launch that could not hand over to the running instance.
constexpr int LAUNCH_REFUSED_EXIT = 1;

// Launches that hand over before the application is up wait here until it is, so that the
// listener never reads the application while run() is still attaching it.
struct Pending {
  std::mutex mu;
  bool ready = false;
  std::vector<oneinstance::Message> messages;
  // Why this process runs without the single instance; logged once the log has its folder.
  std::string alone_because;
};

Pending& pending() {
  // Never destroyed: threads still running while the process exits use it.
  static Pending& p = *new Pending();
  return p;
}

void deliver(AppState& state, const oneinstance::Message& message) {
  if (webview::Application* web = state.app->web())
    web->post([web] {
      if (web->has_window("main")) (void)web->focus_window("main");
    });
  // The framework's deep-link service takes the links of the later launch as new links.
  deliver_links(state, links_in(message.args));
}

void on_second_launch(AppState& state, oneinstance::Message message) {
  {
    std::lock_guard lock(pending().mu);
    if (!pending().ready) {
      pending().messages.push_back(std::move(message));
      return;
    }
  }
  deliver(state, message);
}

// What this launch hands over. Text that is not UTF-8 cannot be a link (the start-up refuses
// such links too), so it stays behind instead of arriving changed.
oneinstance::Message hand_over_message(const std::vector<std::string>& args, std::string cwd) {
  oneinstance::Message message;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (utf8::is_valid(args[i]))
      message.args.push_back(args[i]);
    else
      dsk_log(Level::Warn,
              "Launch argument " + std::to_string(i + 1) + " is not UTF-8 text; not handed over");
  }
  if (utf8::is_valid(cwd)) message.cwd = std::move(cwd);
  return message;
}

}  // namespace

void single_instance_ready(AppState& state) {
  std::vector<oneinstance::Message> waiting;
  std::string alone_because;
  {
    std::lock_guard lock(pending().mu);
    pending().ready = true;
    waiting.swap(pending().messages);
    alone_because.swap(pending().alone_because);
  }
  if (!alone_because.empty())
    dsk_log(Level::Warn,
            "Single instance unavailable, running as an instance of its own: " + alone_because);
  for (const auto& m : waiting) deliver(state, m);
}

void claim_single_instance(AppState& state, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  set_current_links(links_in(args));
  AppDirs dirs = resolve_app_dirs();
  if (!dirs.data) {
    std::lock_guard lock(pending().mu);
    pending().alone_because = "no data directory";
    return;
  }
  std::error_code ec;
  oneinstance::Message message =
      hand_over_message(args, std::filesystem::current_path(ec).string());
  std::string name = oneinstance::socket_name(APP_IDENTIFIER, ::getuid(), dirs.data->string());
  std::optional<std::filesystem::path> runtime_dir;
  if (auto dir = procenv::get("XDG_RUNTIME_DIR"); dir && !dir->empty()) runtime_dir = *dir;
  static std::unique_ptr<oneinstance::Listener> listener;  // lives as long as the process
  auto claim = oneinstance::Claim::run(
      oneinstance::place_in(std::move(name), APP_IDENTIFIER, runtime_dir), message,
      [&state](oneinstance::Message m) { on_second_launch(state, std::move(m)); });
  switch (claim.outcome) {
    case oneinstance::Outcome::Primary:
      listener = std::move(claim.listener);
      return;
    case oneinstance::Outcome::HandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case oneinstance::Outcome::Refused:
      // A second instance on the same data folder would be worse than no start at all.
      dsk_log(Level::Error, "Launch not handed over to the running instance: " + claim.error);
      std::fprintf(stderr, "veltrane: cannot hand this launch over to the running instance: %s\n",
                   claim.error.c_str());
      std::fflush(nullptr);
      std::_Exit(LAUNCH_REFUSED_EXIT);
    case oneinstance::Outcome::Alone: {
      std::lock_guard lock(pending().mu);
      pending().alone_because = claim.error;
      std::fprintf(stderr, "veltrane: running as an instance of its own: %s\n",
                   claim.error.c_str());
      return;
    }
  }
}

}  // namespace veltrane::desktop
