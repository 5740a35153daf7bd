// The health wait against a peer that never answers, and the service watch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "boot_task_internal.h"
#include "http_fetch_internal.h"
#include "log_internal.h"
#include "port_owner_internal.h"
#include "procenv/procenv.h"
#include "python_bootstrap_internal.h"
#include "runtime/boot_task.h"
#include "runtime/reports.h"

namespace veltrane::runtime {
namespace {

class NullApp : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return "/nonexistent";
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return "/nonexistent";
  }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
    return "/nonexistent";
  }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override {
    return "/nonexistent";
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
};

struct Reports {
  Reports() {
    ReportHooks h;
    h.capture_boot_issue = [this](AppHandle&, const std::string& stage, const std::string& msg) {
      std::lock_guard lock(mutex);
      issues.push_back(stage + "/" + msg);
    };
    h.capture_server_stop = [this](AppHandle&, const std::string& reason) {
      std::lock_guard lock(mutex);
      stops.push_back(reason);
    };
    set_report_hooks(std::move(h));
  }
  ~Reports() { set_report_hooks({}); }
  std::vector<std::string> issues_now() {
    std::lock_guard lock(mutex);
    return issues;
  }
  std::vector<std::string> stops_now() {
    std::lock_guard lock(mutex);
    return stops;
  }
  std::mutex mutex;
  std::vector<std::string> issues, stops;
};

// The first connection is accepted and never answered; later ones get 200 with `body`.
class SilentThenHealthy {
 public:
  explicit SilentThenHealthy(std::string body = R"({"status":"ok"})") : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int n = 0; !stop_; ++n) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (n == 0) {
          held_.push_back(c);
          continue;
        }
        char buf[1024];
        (void)!read(c, buf, sizeof buf);
        // counted before the reply goes out, so the client never sees an answer not yet counted
        ++answered;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~SilentThenHealthy() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  std::uint16_t port = 0;
  std::atomic<int> answered{0};

 private:
  std::string body_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

TEST(HealthWait, AnUnansweredAttemptTimesOutIsReportedOnceAndTheWaitGoesOn) {
  Reports reports;
  std::vector<std::string> warnings;
  std::mutex m;
  runtime_log.set_observer([&](const quennet::ObservedRecord& r) {
    std::lock_guard lock(m);
    if (r.level == quennet::Level::Warn) warnings.emplace_back(r.message);
  });
  SilentThenHealthy peer;
  NullApp app;
  HealthWaitOptions opts;
  opts.period = std::chrono::milliseconds(50);
  opts.attempt_timeout = std::chrono::milliseconds(1000);
  opts.report_after = std::chrono::seconds(0);
  opts.stopped = [] { return std::optional<std::string>(); };
  EXPECT_TRUE(wait_for_server_healthy(app, peer.port, opts));
  runtime_log.set_observer(nullptr);
  EXPECT_EQ(peer.answered.load(), 1);
  EXPECT_EQ(reports.issues_now(), std::vector<std::string>{"health_wait/health_check_timeout"});
  EXPECT_EQ(warnings, std::vector<std::string>{"Health check exceeded 0s"});
}

// Answers 200 to every connection on its socket, counting them.
class Answering {
 public:
  explicit Answering(int listening) : fd_(listening) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024];
        (void)!read(c, buf, sizeof buf);
        ++answered;
        static constexpr char REPLY[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!write(c, REPLY, sizeof REPLY - 1);
        close(c);
      }
    });
  }
  ~Answering() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::atomic<int> answered{0};

 private:
  int fd_;
  std::thread thread_;
};

// A listening socket on a loopback address ("127.0.0.1" or "::1", IPv6 only) and `port` (0: any).
int listen_on(const std::string& address, std::uint16_t port) {
  bool v6 = address == "::1";
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage a{};
  socklen_t len;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    inet_pton(AF_INET6, "::1", &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Another program: a child process that answers 200 on its own socket until it is ended.
class OtherProgram {
 public:
  OtherProgram(const std::string& address, std::uint16_t port) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = listen_on(address, port);
      char ok = fd >= 0 ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      if (fd < 0) _exit(1);
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[1024];
        (void)!read(c, buf, sizeof buf);
        static constexpr char REPLY[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!write(c, REPLY, sizeof REPLY - 1);
        close(c);
      }
    }
    close(ready[1]);
    char ok = 0;
    listening = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~OtherProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool listening = false;

 private:
  pid_t pid_ = -1;
};

// Whose listener a request went to decides, with the port's listeners as the kernel and this
// process's descriptors have them: another program's answer never counts; it ends the wait at
// once only when this process listened on the port before the request left (its service is up,
// and requests for it go elsewhere); otherwise the wait goes on until the service has ended.
TEST(HealthWait, TheListenerTheRequestWentToDecides) {
  Reports reports;
  NullApp app;
  struct Case {
    const char* name;
    PortListener reached;
    int listening_from;  // the attempt (from 0) before which this process listens; -1: never
    bool ready;          // the wait returns ready
    int ended_after;     // answers seen when the wait fails naming the port; -1: it does not
  };
  const Case cases[] = {
      {"ours", PortListener::Ours, 0, true, -1},
      // At the first attempt, the unanswered one: where it went is enough.
      {"other-while-ours-listens", PortListener::Other, 0, false, 0},
      {"other-before-ours-listens", PortListener::Other, -1, false, -1},
      // The service began to listen while the first request waited on the other program.
      {"other-then-ours-listens", PortListener::Other, 1, false, 1},
      {"nobody-known", PortListener::None, -1, false, -1},
  };
  for (const Case& c : cases) {
    SilentThenHealthy peer;
    std::vector<std::string> addresses;
    int asked = 0;
    HealthWaitOptions opts;
    opts.period = std::chrono::milliseconds(20);
    opts.attempt_timeout = std::chrono::milliseconds(300);
    opts.reached = [&](const std::string& address, std::uint16_t port) {
      addresses.push_back(address + ":" + std::to_string(port));
      return c.reached;
    };
    opts.listening_here = [&](std::uint16_t) {
      return c.listening_from >= 0 && asked++ >= c.listening_from;
    };
    // Running until the peer has answered three times, then ended.
    opts.stopped = [&]() -> std::optional<std::string> {
      if (peer.answered.load() < 3) return std::nullopt;
      return std::string("ended");
    };
    auto r = wait_for_server_healthy(app, peer.port, opts);
    EXPECT_EQ(r.has_value(), c.ready) << c.name;
    // Each attempt that got a connection asked about the address it went to.
    ASSERT_FALSE(addresses.empty()) << c.name;
    EXPECT_EQ(addresses.back(), "127.0.0.1:" + std::to_string(peer.port)) << c.name;
    if (c.ready) {
      EXPECT_EQ(peer.answered.load(), 1) << c.name;
    } else if (c.ended_after >= 0) {
      EXPECT_EQ(r.error(), "The application service could not start: port " +
                               std::to_string(peer.port) + " is in use by another program.")
          << c.name;
      EXPECT_EQ(peer.answered.load(), c.ended_after) << c.name;
    } else {
      EXPECT_EQ(r.error(), "ended") << c.name;
      EXPECT_GE(peer.answered.load(), 3) << c.name;
    }
  }
}

// The real tables: this process's service on 127.0.0.1 and another program on [::1] with the
// same port, both answering. The health request goes to 127.0.0.1 first, so the neighbour
// changes nothing; with the two the other way round, the request goes to the other program
// while this process listens, and the wait ends at once naming the port.
TEST(HealthWait, AnIpv6NeighbourOnThePortChangesNothingUnlessTheRequestGoesToIt) {
  Reports reports;
  NullApp app;
  struct Case {
    const char* ours;
    const char* other;
    bool ready;
  };
  for (const Case& c : {Case{"127.0.0.1", "::1", true}, Case{"::1", "127.0.0.1", false}}) {
    int mine = listen_on(c.ours, 0);
    ASSERT_GE(mine, 0) << c.ours;
    const std::uint16_t port = port_of(mine);
    Answering service(mine);
    OtherProgram neighbour(c.other, port);
    ASSERT_TRUE(neighbour.listening) << c.other;
    HealthWaitOptions opts;
    opts.period = std::chrono::milliseconds(20);
    opts.attempt_timeout = std::chrono::milliseconds(2000);
    int attempts = 0;
    // A bound on a wait that would otherwise go on for good.
    opts.stopped = [&]() -> std::optional<std::string> {
      if (++attempts <= 20) return std::nullopt;
      return std::string("still not ready after 20 attempts");
    };
    auto r = wait_for_server_healthy(app, port, opts);
    if (c.ready) {
      EXPECT_TRUE(r) << (r ? "" : r.error());
      EXPECT_EQ(service.answered.load(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "The application service could not start: port " + std::to_string(port) +
                               " is in use by another program.");
      EXPECT_EQ(attempts, 1);
    }
  }
}

// A /proc of its own: the two socket tables and the descriptors of "self".
struct FakeProc {
  explicit FakeProc(const std::string& name)
      : root(std::filesystem::temp_directory_path() /
             ("port-owner-" + name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "net");
    std::filesystem::create_directories(root / "self" / "fd");
  }
  ~FakeProc() { std::filesystem::remove_all(root); }
  // One table line: local address:port (hex, as the kernel prints it), state, inode.
  void socket(const std::string& table, const std::string& local, const std::string& state,
              unsigned long inode) {
    auto file = root / "net" / table;
    bool fresh = !std::filesystem::exists(file);
    std::ofstream out(file, std::ios::app);
    if (fresh)
      out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
             "timeout inode\n";
    out << "   0: " << local << " " << std::string(local.size() - 5, '0') << ":0000 " << state
        << " 00000000:00000000 00:00000000 00000000  1000        0 " << inode
        << " 1 0000000000000000 100 0 0 10 0\n";
  }
  void own(unsigned long inode) {
    std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                    root / "self" / "fd" / std::to_string(3 + fds++));
  }
  std::filesystem::path root;
  int fds = 0;
};

// Port 8743 is 0x2227. Only listeners a connection to localhost reaches count: 127/8, 0.0.0.0,
// ::1, ::, and IPv4-mapped loopback or wildcard; every one of them must be a socket of "self".
TEST(PortOwner, TellsThisProcesssListenerFromAnotherProgramsByTheSocketInode) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, const char*, unsigned long>> sockets;
    std::vector<unsigned long> own;
    PortListener expected;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, {}, PortListener::None},
      {"ours-v4", {{"tcp", "0100007F:2227", "0A", 11}}, {5, 11}, PortListener::Ours},
      {"other-v4", {{"tcp", "0100007F:2227", "0A", 11}}, {5}, PortListener::Other},
      {"other-wildcard", {{"tcp", "00000000:2227", "0A", 12}}, {}, PortListener::Other},
      {"other-port", {{"tcp", "0100007F:2228", "0A", 13}}, {}, PortListener::None},
      {"not-listening", {{"tcp", "0100007F:2227", "01", 14}}, {}, PortListener::None},
      {"outside-address", {{"tcp", "0500000A:2227", "0A", 15}}, {}, PortListener::None},
      {"ours-v4-other-v6",
       {{"tcp", "0100007F:2227", "0A", 16},
        {"tcp6", "00000000000000000000000001000000:2227", "0A", 17}},
       {16},
       PortListener::Other},
      {"ours-both",
       {{"tcp", "0100007F:2227", "0A", 18},
        {"tcp6", "00000000000000000000000000000000:2227", "0A", 19}},
       {18, 19},
       PortListener::Ours},
      {"other-mapped",
       {{"tcp6", "0000000000000000FFFF00000100007F:2227", "0A", 20}},
       {},
       PortListener::Other},
      {"outside-v6",
       {{"tcp6", "20010DB8000000000000000001000000:2227", "0A", 21}},
       {},
       PortListener::None},
  };
  for (const auto& c : cases) {
    FakeProc proc(c.name);
    for (const auto& [table, local, state, inode] : c.sockets)
      proc.socket(table, local, state, inode);
    for (unsigned long inode : c.own) proc.own(inode);
    EXPECT_EQ(port_listener(8743, proc.root), c.expected) << c.name;
  }
}

// The listener a connection to an address goes to, as the kernel picks it: the very address
// first (an IPv4 socket before an IPv6 one holding it mapped), then the wildcard (IPv4 before
// IPv6); only those decide. Port 8743 is 0x2227.
TEST(PortOwner, JudgesTheListenerAConnectionToTheAddressGoesTo) {
  const std::string v4 = "0100007F", v6 = "00000000000000000000000001000000", any4 = "00000000",
                    any6 = std::string(32, '0'), mapped = "0000000000000000FFFF00000100007F";
  using Sockets = std::vector<std::tuple<std::string, std::string, unsigned long>>;
  struct Case {
    const char* name;
    Sockets sockets;  // table, address, inode
    std::vector<unsigned long> own;
    // reached at 127.0.0.1, at ::1, a connection to localhost, whether this process listens
    PortListener at_v4, at_v6, localhost;
    bool here;
  };
  using enum PortListener;
  const std::vector<Case> cases = {
      {"nobody", {}, {}, None, None, None, false},
      {"ours-v4-other-v6", {{"tcp", v4, 1}, {"tcp6", v6, 2}}, {1}, Ours, Other, Ours, true},
      {"other-v4-ours-v6", {{"tcp", v4, 1}, {"tcp6", v6, 2}}, {2}, Other, Ours, Other, true},
      {"only-other-v6", {{"tcp6", v6, 2}}, {}, None, Other, Other, false},
      {"ours-v4-other-any4", {{"tcp", v4, 1}, {"tcp", any4, 2}}, {1}, Ours, None, Ours, true},
      {"other-dual-stack", {{"tcp6", any6, 3}}, {}, Other, Other, Other, false},
      {"ours-v4-other-any6", {{"tcp", v4, 1}, {"tcp6", any6, 3}}, {1}, Ours, Other, Ours, true},
      {"v4-before-mapped", {{"tcp", v4, 1}, {"tcp6", mapped, 4}}, {1}, Ours, None, Ours, true},
      {"other-mapped", {{"tcp6", mapped, 4}}, {}, Other, None, Other, false},
      {"two-sharing-one-foreign", {{"tcp", v4, 1}, {"tcp", v4, 5}}, {1}, Other, None, Other, true},
  };
  for (const auto& c : cases) {
    FakeProc proc(std::string("reached-") + c.name);
    for (const auto& [table, address, inode] : c.sockets)
      proc.socket(table, address + ":2227", "0A", inode);
    for (unsigned long inode : c.own) proc.own(inode);
    EXPECT_EQ(listener_reached("127.0.0.1", 8743, proc.root), c.at_v4) << c.name;
    EXPECT_EQ(listener_reached("::ffff:127.0.0.1", 8743, proc.root), c.at_v4) << c.name;
    EXPECT_EQ(listener_reached("::1", 8743, proc.root), c.at_v6) << c.name;
    EXPECT_EQ(listener_reached("[::1]", 8743, proc.root), c.at_v6) << c.name;
    EXPECT_EQ(listener_reached("127.0.0.1", 8744, proc.root), None) << c.name;
    EXPECT_EQ(listener_reached("localhost", 8743, proc.root), None) << c.name;
    EXPECT_EQ(localhost_listener(8743, proc.root), c.localhost) << c.name;
    EXPECT_EQ(listens_here(8743, proc.root), c.here) << c.name;
  }
}

// The real tables: a socket of this process listening, then one of a child process on the same
// port (SO_REUSEPORT lets both listen) that answers for the port too.
TEST(PortOwner, ARealListenerOfThisProcessIsOursAndAChildsIsAnotherProgram) {
  int mine = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(mine, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(mine, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(mine, 4), 0);
  socklen_t len = sizeof a;
  getsockname(mine, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(port_listener(port), PortListener::Ours);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(mine);  // the child's own socket only
    int s = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    char ok =
        (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(port_listener(port), PortListener::Other);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(port_listener(port), PortListener::Ours);
  close(mine);
  EXPECT_EQ(port_listener(port), PortListener::None);
}

ServiceThread finished_thread() {
  auto state = std::make_shared<ServiceThread::State>();
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  state->finished = true;
  return ServiceThread(t, state);
}

TEST(ServiceWatch, ReportsAnEndedServiceOnceButNotDuringShutdown) {
  Reports reports;
  auto app = std::make_shared<NullApp>();
  ShutdownHandles ended;
  ended.server_slot->handle = finished_thread();
  start_python_watch(app, ended, std::chrono::milliseconds(20));

  ShutdownHandles stopping;
  stopping.server_slot->handle = finished_thread();
  stopping.shutting_down->store(true);
  start_python_watch(app, stopping, std::chrono::milliseconds(20));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reports.stops_now(), std::vector<std::string>{"python_thread_exit"});
  EXPECT_TRUE(ended.server_slot->handle.has_value());  // the watch never takes the handle
}

}  // namespace
}  // namespace veltrane::runtime

namespace veltrane::runtime {
namespace {

// A loopback port that nothing listens on.
std::uint16_t unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sends a reply head and three body bytes, then stalls with the connection open.
class StallingPeer {
 public:
  StallingPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      conn_ = accept(fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[1024];
      (void)!read(conn_, buf, sizeof buf);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
      (void)!write(conn_, reply, sizeof reply - 1);
    });
  }
  ~StallingPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    if (conn_ >= 0) close(conn_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1, conn_ = -1;
  std::thread thread_;
};

TEST(DownloadTransport, StallsAndRefusedConnectionsFailAtTheirStage) {
  StallingPeer peer;
  http::StreamLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(500);
  limits.stall_timeout = std::chrono::milliseconds(300);
  std::string received;
  http::StreamHandlers h;
  h.on_response = [](long, std::optional<std::uint64_t> len) -> std::expected<void, std::string> {
    EXPECT_EQ(len, 100u);
    return {};
  };
  h.on_chunk = [&](const char* d, std::size_t n) -> std::expected<void, std::string> {
    received.append(d, n);
    return {};
  };
  auto stalled =
      http::get_stream("http://127.0.0.1:" + std::to_string(peer.port) + "/uv", h, limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().stage, http::Stage::Body);
  EXPECT_EQ(received, "abc");

  auto refused =
      http::get_stream("http://127.0.0.1:" + std::to_string(unused_port()) + "/uv", h, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, http::Stage::BeforeResponse);
}

// The client's text says what failed; the program adds where, without what a query or the user
// part of the address may carry.
TEST(DownloadErrors, NameTheAddressWithoutItsQueryOrUserPart) {
  std::string port = std::to_string(unused_port());
  auto r = download_file_with_progress(
      "http://user:pw@127.0.0.1:" + port + "/dl/uv.tar.gz?token=secret#part",
      "/nonexistent/uv.tar.gz", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to download: ")) << r.error();
  EXPECT_NE(r.error().find(" (http://127.0.0.1:" + port + "/dl/uv.tar.gz). "), std::string::npos)
      << r.error();
  // The cause said once, then what to look at: the network.
  auto count = [&](std::string_view part) {
    std::size_t n = 0;
    for (auto at = r.error().find(part); at != std::string::npos; at = r.error().find(part, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("Couldn't connect to server"), 1u) << r.error();
  EXPECT_TRUE(r.error().ends_with(
      "Check that this computer is connected to the network and can reach the download site."))
      << r.error();
  EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("pw"), std::string::npos) << r.error();
}

TEST(LogSyncStart, ABlankSettingIsAnyUnicodeWhiteSpaceAndKeepsTheThreadOff) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> started;  // the API base each log-sync thread got
  ReportHooks hooks;
  hooks.start_log_sync = [&](std::string api, std::string, std::string) {
    std::lock_guard lock(mu);
    started.push_back(std::move(api));
    changed.notify_all();
  };
  hooks.capture_boot_issue = [](AppHandle&, const std::string&, const std::string&) {};
  set_report_hooks(std::move(hooks));
  auto boot_with_key = [](const std::string& key) {
    procenv::set("VELTRANE_OVERRIDE_PRODUCT_API_BASE", "http://127.0.0.1:9/" + key);
    procenv::set("VELTRANE_OVERRIDE_INGEST_URL", "http://127.0.0.1:9/ingest");
    procenv::set("VELTRANE_OVERRIDE_BEARER_KEY", key);
    // No resources here: the boot ends at its first step, after the log-sync decision.
    run_boot_task(BootInputs{std::make_shared<NullApp>(), BootProgressTracker::create(), {}, 1});
  };
  // Tab, no-break space, em space, ideographic space, line separator: all white space.
  for (std::string blank : {"", "\t \n", "\u00A0", "\u2003\u3000", "\u2028"}) boot_with_key(blank);
  boot_with_key("key");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !started.empty(); }));
    EXPECT_EQ(started, std::vector<std::string>{"http://127.0.0.1:9/key"});
  }
  set_report_hooks({});
  for (auto name : {"PRODUCT_API_BASE", "INGEST_URL", "BEARER_KEY"})
    procenv::unset(std::string("VELTRANE_OVERRIDE_") + name);
}

}  // namespace
}  // namespace veltrane::runtime
