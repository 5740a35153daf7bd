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

namespace veltrane::desktop {
namespace {

using quennet::Level;

// Launches that hand over before the application is up wait here until it is, so that the
// listener never reads the application while run() is still attaching it.
struct Pending {
  std::mutex mu;
  bool ready = false;
  std::vector<oneinstance::Message> messages;
};

Pending& pending() {
  static Pending p;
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

}  // namespace

void single_instance_ready(AppState& state) {
  std::vector<oneinstance::Message> waiting;
  {
    std::lock_guard lock(pending().mu);
    pending().ready = true;
    waiting.swap(pending().messages);
  }
  for (const auto& m : waiting) deliver(state, m);
}

void claim_single_instance(AppState& state, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  set_current_links(links_in(args));
  AppDirs dirs = resolve_app_dirs();
  if (!dirs.data) {
    dsk_log(Level::Warn, "Single instance unavailable: no data directory");
    return;
  }
  std::error_code ec;
  oneinstance::Message message{args, std::filesystem::current_path(ec).string()};
  std::string name = oneinstance::socket_name(APP_IDENTIFIER, ::getuid(), dirs.data->string());
  static std::unique_ptr<oneinstance::Listener> listener;  // lives as long as the process
  auto claim = oneinstance::Claim::run(
      name, message, [&state](oneinstance::Message m) { on_second_launch(state, std::move(m)); });
  switch (claim.outcome) {
    case oneinstance::Outcome::Primary:
      listener = std::move(claim.listener);
      return;
    case oneinstance::Outcome::HandedOver:
      std::fflush(nullptr);
      std::_Exit(0);
    case oneinstance::Outcome::Alone:
      dsk_log(Level::Warn, "Single instance unavailable, running alone: " + claim.error);
      return;
  }
}

}  // namespace veltrane::desktop
