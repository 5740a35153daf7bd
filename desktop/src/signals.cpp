// The SIGTERM and SIGINT tasks. asio installs real handlers at once (before any interpreter
// can start and claim SIGINT) and keeps them for the life of the process, so a second signal
// is swallowed instead of killing the program mid-shutdown.
#include <asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <vector>

#include "app_state.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {

void install_signal_handlers(AppPtr app, ShutdownHandles handles) {
  static std::vector<std::unique_ptr<asio::signal_set>> listeners;
  for (int signal : {SIGTERM, SIGINT}) {
    auto set = std::make_unique<asio::signal_set>(tasks::runtime().io());
    asio::error_code ec;
    set->add(signal, ec);
    if (ec) continue;  // that signal's task is disabled; the others still work
    set->async_wait([app, handles](const asio::error_code& error, int) {
      if (!error) (void)request_shutdown(app, handles, false);
    });
    listeners.push_back(std::move(set));
  }
}

}  // namespace veltrane::desktop
