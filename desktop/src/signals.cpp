// The SIGTERM, SIGINT and SIGHUP handling (a closed terminal's SIGHUP asks for the same orderly
// shutdown as SIGTERM). Recording handlers go in from the program's preinit function (main.cpp),
// which the loader runs before any library's constructor, because a web-engine library
// constructor starts a thread that blocks nothing: a signal then would otherwise end the program
// with its default action instead of the shutdown path. They run before the C++ library is set
// up, so they touch nothing but the constant-initialised atomics below and the system calls.
// Once the runtime exists, asio installs its handlers (before any interpreter can start and
// claim SIGINT) and keeps them for the life of the process (the sets are never destroyed, and
// the program ends with quick_exit), so a second signal is swallowed instead of killing the
// program mid-shutdown; what the recorder saw before goes to the same shutdown path.
#include <pthread.h>
#include <sys/resource.h>

#include <asio/signal_set.hpp>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <vector>

#include "app_state.h"
#include "base/no_destructor.h"
#include "tasks/tasks.h"

namespace veltrane::desktop {
namespace {

constexpr int SHUTDOWN_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> g_recorded_signal{0};
// A program started under nohup keeps ignoring the hang-up, as that asks.
std::atomic<bool> g_hangup_ignored{false};
static_assert(std::atomic<int>::is_always_lock_free, "the recorder runs in a signal handler");

extern "C" void record_signal(int signal) { g_recorded_signal.store(signal); }

}  // namespace

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited descriptor count; its own ceiling is the most it allows.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (!(nr_open >> ceiling) || ceiling == 0) return;
    target = static_cast<rlim_t>(ceiling);
  }
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // on failure the program runs with what it has
}

void record_early_signals() {
  struct sigaction action{};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t signals;
  sigemptyset(&signals);
  struct sigaction inherited{};
  g_hangup_ignored =
      ::sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
  for (int signal : SHUTDOWN_SIGNALS) {
    if (signal == SIGHUP && g_hangup_ignored) continue;
    ::sigaction(signal, &action, nullptr);
    sigaddset(&signals, signal);
  }
  // A re-exec keeps the signal mask of the thread that ran it; the new instance must hear them.
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

int recorded_signal() { return g_recorded_signal.load(); }

void install_signal_handlers(AppPtr app, ShutdownHandles handles) {
  // Destroying the last set would restore the default action, and a signal during the exit would
  // then end the program with it.
  static base::NoDestructor<std::vector<std::unique_ptr<asio::signal_set>>> held;
  auto& listeners = *held;
  for (int signal : SHUTDOWN_SIGNALS) {
    if (signal == SIGHUP && g_hangup_ignored) continue;
    auto set = std::make_unique<asio::signal_set>(tasks::runtime().io());
    asio::error_code ec;
    set->add(signal, ec);
    if (ec) continue;  // that signal's task is disabled; the others still work
    set->async_wait([app, handles](const asio::error_code& error, int) {
      if (!error) (void)request_shutdown(app, handles, false);
    });
    listeners.push_back(std::move(set));
  }
  // Checked after the handlers are in, so a signal lands either here or with asio.
  if (recorded_signal() != 0) (void)request_shutdown(app, handles, false);
}

}  // namespace veltrane::desktop
