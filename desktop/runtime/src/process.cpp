#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "procenv/procenv.h"
#include "process_internal.h"

namespace veltrane::runtime {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The process groups of children with a time limit that still run: killed at exit, from a
// handler that may run while other threads still start or end such children (atomics only, no
// allocation, async-signal-safe calls).
constexpr std::size_t MAX_LIMITED = 64;
std::atomic<pid_t> limited_groups[MAX_LIMITED];

void kill_limited_children() {
  for (auto& slot : limited_groups)
    if (pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
}

// Held while the child runs; the slot is given back when it has been waited for.
struct LimitedChild {
  std::atomic<pid_t>* slot = nullptr;
  explicit LimitedChild(pid_t group) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] {
      std::atexit(kill_limited_children);
      std::at_quick_exit(kill_limited_children);
    });
    for (auto& s : limited_groups) {
      pid_t none = 0;
      if (s.compare_exchange_strong(none, group)) {
        slot = &s;
        return;
      }
    }
  }
  ~LimitedChild() {
    if (slot) slot->store(0);
  }
};

// Milliseconds left until `deadline` for poll, at least 0; -1 without one.
int poll_wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<ProcessOutput, std::string> run_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const ProcessOptions& options) {
  Fd out_r, out_w, err_r, err_w;
  if (options.capture_output) {
    int p1[2], p2[2];
    if (::pipe2(p1, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    out_r.fd = p1[0];
    out_w.fd = p1[1];
    if (::pipe2(p2, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    err_r.fd = p2[0];
    err_w.fd = p2[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The desktop program may block or handle signals; the child starts with defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  const bool limited = options.time_limit.count() > 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group of its own, so that the limit ends what the child started as well.
  if (limited) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An explicit environment taken under the environment lock, never a walk of environ while
  // another thread may be growing it.
  auto env_s = procenv::snapshot(options.env_overlay);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  out_w.reset();
  err_w.reset();
  std::optional<LimitedChild> held;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limited) {
    held.emplace(pid);
    deadline = std::chrono::steady_clock::now() + options.time_limit;
  }

  ProcessOutput result;
  auto end_it = [&] {
    ::kill(-pid, SIGKILL);
    result.timed_out = true;
  };
  if (options.capture_output) {
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
      int n = ::poll(fds, 2, poll_wait(deadline));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {  // the limit has passed
        end_it();
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  for (;;) {
    // Without output to wait on, the limit is watched here.
    pid_t got = ::waitpid(pid, &status, deadline && !result.timed_out ? WNOHANG : 0);
    if (got == pid) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      end_it();
      continue;
    }
    // A short nap between looks.
    ::poll(nullptr, 0, std::min(poll_wait(deadline), 20));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace veltrane::runtime
