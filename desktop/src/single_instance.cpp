// The single-instance claim at start-up, and what the running instance does with a later launch.
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app_state.h"
#include "base/no_destructor.h"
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
// The exit status of a launch that handed over, but not every link it was given.
constexpr int LINK_REFUSED_EXIT = 2;

// The lock the instance of a data folder holds in it for its life. The socket's place depends on
// the launch's environment (the runtime folder), the data folder does not: a launch that finds
// the lock held knows an instance runs on its data folder whatever place it would have listened
// at, and hands over to it, or says why it cannot and ends.
constexpr std::string_view INSTANCE_LOCK = "instance.lock";
// How long a launch that found the lock held tries to reach the instance (one that is starting
// takes its lock before it listens).
constexpr auto REACH_LIMIT = std::chrono::seconds(10);

// Launches that hand over before the application is up wait here until it is, so that the
// listener never reads the application while run() is still attaching it.
struct Pending {
  std::mutex mu;
  bool ready = false;
  std::vector<oneinstance::Message> messages;
  // Why this process runs without the single instance; logged once the log has its folder.
  std::string alone_because;
  // The links of this process's own command line that were refused, logged likewise.
  std::vector<std::string> refused;
};

Pending& pending() {
  static base::NoDestructor<Pending> p;
  return *p;
}

void deliver(AppState& state, const oneinstance::Message& message) {
  if (webview::Application* web = state.app->web())
    web->post([web] {
      if (web->has_window("main")) (void)web->focus_window("main");
    });
  log_refused_links(message.refused);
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
// such links too), so it stays behind instead of arriving changed; a refused link stays behind
// too, and the reason goes along for the running instance's log.
oneinstance::Message hand_over_message(const std::vector<std::string>& args, std::string cwd,
                                       std::vector<std::string> refused) {
  oneinstance::Message message;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (names_link_scheme(args[i]) && !parse_deep_link(args[i])) continue;
    if (utf8::is_valid(args[i]))
      message.args.push_back(args[i]);
    else
      dsk_log(Level::Warn,
              "Launch argument " + std::to_string(i + 1) + " is not UTF-8 text; not handed over");
  }
  if (utf8::is_valid(cwd)) message.cwd = std::move(cwd);
  message.refused = std::move(refused);
  return message;
}

// Said on this launch's standard error at once, whatever becomes of the launch.
void tell_refused_links(const std::vector<std::string>& refused) {
  for (const auto& why : refused) std::fprintf(stderr, "veltrane: link refused: %s\n", why.c_str());
}

bool links_were_refused = false;

[[noreturn]] void refuse_launch(const std::string& why) {
  // A second instance on the same data folder would be worse than no start at all.
  dsk_log(Level::Error, "Launch not handed over to the running instance: " + why);
  std::fprintf(stderr, "veltrane: cannot hand this launch over to the running instance: %s\n",
               why.c_str());
  std::fflush(nullptr);
  std::_Exit(LAUNCH_REFUSED_EXIT);
}

[[noreturn]] void handed_over() {
  std::fflush(nullptr);
  std::_Exit(links_were_refused ? LINK_REFUSED_EXIT : 0);
}

// The data folder as the file system names it: a launch that spells it through a symbolic link,
// `.`, `..` or doubled slashes meets the same instance key as every other launch on that folder.
std::filesystem::path resolved_data_folder(const std::filesystem::path& data) {
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  auto resolved = std::filesystem::weakly_canonical(data, ec);
  if (ec) return data.lexically_normal();
  return resolved.lexically_normal();
}

enum class DataLock { Ours, HeldByAnother, Unavailable };

// Takes the data folder's instance lock, kept (its descriptor left open) for the process's life.
DataLock lock_data_folder(const std::filesystem::path& data, std::string& why) {
  static int held = -1;
  if (held >= 0) return DataLock::Ours;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  const auto path = data / INSTANCE_LOCK;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "instance lock " + path.string() + ": " + std::strerror(errno);
    return DataLock::Unavailable;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return DataLock::HeldByAnother;
    why = "instance lock " + path.string() + ": " + std::strerror(err);
    return DataLock::Unavailable;
  }
  held = fd;
  return DataLock::Ours;
}

// Runs this launch as an instance of its own, for the reason `why`: its links stay its current
// links, for its own page.
void run_alone(const std::string& why) {
  std::lock_guard lock(pending().mu);
  pending().alone_because = why;
  std::fprintf(stderr, "veltrane: running as an instance of its own: %s\n", why.c_str());
}

// An instance runs on this launch's data folder: the message goes to it at this launch's place
// or at the abstract name, which every instance also listens on. Returns false when the instance
// ended meanwhile and this launch took the lock, true when this launch runs as an instance of its
// own: another user's process holds the one place this launch could reach the instance at (the
// abstract name, for a launch without a runtime folder). Nothing was sent to it, and waiting
// would not free the name.
bool hand_over_to_holder(const std::filesystem::path& data, const oneinstance::Place& place,
                         const oneinstance::Message& message) {
  std::vector<oneinstance::Place> places{place};
  if (!place.folder.empty()) places.push_back(oneinstance::Place{place.name, {}});
  const auto deadline = std::chrono::steady_clock::now() + REACH_LIMIT;
  std::string why;
  for (;;) {
    std::optional<std::string> foreign;
    for (const auto& at : places) {
      auto sent = oneinstance::Claim::hand_over(at, message);
      if (sent.outcome == oneinstance::Outcome::HandedOver) handed_over();
      if (sent.outcome == oneinstance::Outcome::Refused) refuse_launch(sent.error);
      if (sent.outcome == oneinstance::Outcome::Foreign) foreign = sent.error;
      why = sent.error;
    }
    if (foreign) {
      run_alone("an instance runs on the data folder " + data.string() +
                " and cannot be reached from this launch: " + *foreign);
      return true;
    }
    std::string lock_error;
    if (lock_data_folder(data, lock_error) != DataLock::HeldByAnother) return false;
    if (std::chrono::steady_clock::now() >= deadline)
      refuse_launch("an instance runs on the data folder " + data.string() +
                    " and cannot be reached from this launch (" + why + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void single_instance_ready(AppState& state) {
  std::vector<oneinstance::Message> waiting;
  std::string alone_because;
  std::vector<std::string> refused;
  {
    std::lock_guard lock(pending().mu);
    pending().ready = true;
    waiting.swap(pending().messages);
    alone_because.swap(pending().alone_because);
    refused.swap(pending().refused);
  }
  log_refused_links(refused);
  if (!alone_because.empty())
    dsk_log(Level::Warn,
            "Single instance unavailable, running as an instance of its own: " + alone_because);
  for (const auto& m : waiting) deliver(state, m);
}

void claim_single_instance(AppState& state, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  LinkArgs sorted = sort_link_args(args);
  set_current_links(sorted.links);
  tell_refused_links(sorted.refused);
  links_were_refused = !sorted.refused.empty();
  {
    std::lock_guard lock(pending().mu);
    pending().refused = sorted.refused;
  }
  AppDirs dirs = resolve_app_dirs();
  if (!dirs.data) {
    std::lock_guard lock(pending().mu);
    pending().alone_because = "no data directory";
    return;
  }
  std::error_code ec;
  oneinstance::Message message = hand_over_message(args, std::filesystem::current_path(ec).string(),
                                                   std::move(sorted.refused));
  const std::filesystem::path data = resolved_data_folder(*dirs.data);
  std::string name = oneinstance::socket_name(APP_IDENTIFIER, ::getuid(), data.string());
  std::optional<std::filesystem::path> runtime_dir;
  if (auto dir = procenv::get("XDG_RUNTIME_DIR"); dir && !dir->empty()) runtime_dir = *dir;
  // Their threads answer later launches as long as the process runs.
  static base::NoDestructor<std::unique_ptr<oneinstance::Listener>> listener, also;
  auto on_message = [&state](oneinstance::Message m) { on_second_launch(state, std::move(m)); };
  const auto place = oneinstance::place_in(name, APP_IDENTIFIER, runtime_dir);
  std::string lock_error;
  const DataLock lock = lock_data_folder(data, lock_error);
  if (lock == DataLock::HeldByAnother && hand_over_to_holder(data, place, message)) return;
  if (lock == DataLock::Unavailable)
    dsk_log(Level::Warn, "No instance lock in the data folder: " + lock_error);
  auto claim = oneinstance::Claim::run(place, message, on_message);
  switch (claim.outcome) {
    case oneinstance::Outcome::Primary:
      *listener = std::move(claim.listener);
      // Also at the name every launch can compute, so that a launch whose environment gives
      // another runtime folder (or none) still reaches this instance.
      if (!place.folder.empty()) {
        auto at_name = oneinstance::Claim::listen(name, on_message);
        if (at_name.listener)
          *also = std::move(at_name.listener);
        else
          dsk_log(Level::Warn, "Instance not reachable by its abstract name: " + at_name.error);
      }
      return;
    case oneinstance::Outcome::HandedOver:
      handed_over();
    case oneinstance::Outcome::Refused:
      refuse_launch(claim.error);
    case oneinstance::Outcome::Alone:
    case oneinstance::Outcome::Foreign:
      run_alone(claim.error);
      return;
  }
}

}  // namespace veltrane::desktop
