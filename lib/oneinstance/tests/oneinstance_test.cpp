#include "oneinstance/oneinstance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "codec/hex.h"
#include "tasks/thread_start.h"

namespace veltrane::oneinstance {
namespace {

using namespace std::chrono_literals;

std::string unique_name(const char* tag) {
  return socket_name(std::string("test.oneinstance.") + tag, ::getuid(),
                     "/tmp/" + std::to_string(::getpid()));
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  void put(Message m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
    cv.notify_all();
  }
  std::size_t wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return got.size() >= n; });
    return got.size();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The abstract address of `name`, as a peer that speaks the wire form by hand reaches it.
sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

int connect_raw(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un addr = abstract_address(name, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a peer got back before the other side closed: its bytes, up to a bound of waiting.
std::string read_until_closed(int fd, int wait_ms = 10'000) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);  // sockets and the child's pipe alike
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A peer process of the user `nobody`, written in Python so that it reads no file of the build
// tree (a home folder may be closed to other users). "hold NAME" binds NAME and says "L" (or "F"
// when it cannot), then tells how many bytes its first connection sent; "bind NAME" binds NAME
// without listening and says "L", until a connection to NAME.done ends it; "send NAME HEX"
// connects, sends the bytes and tells what came back.
constexpr const char* PEER_SCRIPT = R"(
import select, socket, sys
role, name = sys.argv[1], "\0" + sys.argv[2]
out = sys.stdout.buffer
def until_closed(s, wait=10):
    got = b""
    while select.select([s], [], [], wait)[0]:
        try:
            chunk = s.recv(256)
        except OSError:  # a reset ends the conversation like a close
            break
        if not chunk:
            break
        got += chunk
    return got
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if role == "bind":
    s.bind(name)
    done = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    done.bind(name + ".done")
    done.listen(1)
    out.write(b"L")
    out.flush()
    select.select([done], [], [], 30)
    out.write(b"ended")
elif role == "hold":
    try:
        s.bind(name)
        s.listen(4)
    except OSError:
        out.write(b"F")
        sys.exit()
    out.write(b"L")
    out.flush()
    if not select.select([s], [], [], 30)[0]:
        out.write(b"no connection")
        sys.exit()
    out.write(b"received %d bytes" % len(until_closed(s.accept()[0])))
else:
    try:
        s.connect(name)
    except OSError:
        out.write(b"connect failed")
        sys.exit()
    try:
        s.sendall(bytes.fromhex(sys.argv[3]))
    except OSError:
        pass
    out.write(b"answer [" + until_closed(s) + b"]")
)";

constexpr const char* PYTHON = "/usr/bin/python3.11";

// Starts `argv` with standard output into `out`, standard input closed, in the root folder (which
// every user may enter); as `nobody` when `as_nobody`, which the caller may only ask as root.
// Everything that allocates or looks up is done before the fork: other threads are running.
pid_t spawn(const std::vector<std::string>& argv, int out, bool as_nobody) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  passwd* nobody = as_nobody ? ::getpwnam("nobody") : nullptr;
  if (as_nobody && !nobody) throw std::runtime_error("no user nobody");
  uid_t uid = nobody ? nobody->pw_uid : 0;
  gid_t gid = nobody ? nobody->pw_gid : 0;
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0 || (out >= 0 && ::dup2(out, 1) < 0) || ::chdir("/") != 0)
    ::_exit(126);
  if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
    ::_exit(3);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Another user is there for the test: it runs as root (the peer drops to `nobody`), or through
// passwordless sudo (`sudo -n -u nobody`), as the test command's user with sudo does.
bool can_run_as_nobody() {
  if (::getuid() == 0) return true;
  pid_t pid = spawn({"sudo", "-n", "-u", "nobody", "--", "true"}, -1, false);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
constexpr const char* NEEDS_OTHER_USER =
    "needs root or passwordless sudo (sudo -n) to run a peer as the user nobody";

// Runs PEER_SCRIPT with `role_args` as the user `nobody`; its answer (a few bytes) comes back
// through a pipe. `ready` tells when a holder has done its set-up.
struct AsNobody {
  pid_t pid = -1;
  int from_child = -1;

  explicit AsNobody(std::vector<std::string> role_args) {
    std::vector<std::string> argv;
    bool root = ::getuid() == 0;
    if (!root) argv = {"sudo", "-n", "-u", "nobody", "--"};
    argv.insert(argv.end(), {PYTHON, "-c", PEER_SCRIPT});
    argv.insert(argv.end(), role_args.begin(), role_args.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = spawn(argv, fds[1], root);
    ::close(fds[1]);
    from_child = fds[0];
  }
  char ready() {
    char c = 0;
    (void)!::read(from_child, &c, 1);
    return c;
  }
  // The child's answer once it has ended.
  std::string answer() {
    std::string got = read_until_closed(from_child, 30'000);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child);
    return got;
  }
};

TEST(OneInstance, TheSecondLaunchHandsItsArgumentsToTheFirst) {
  std::string name = unique_name("handover");
  Inbox inbox;
  auto first = Claim::run(name, {}, [&](Message m) { inbox.put(std::move(m)); });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  // The acknowledgement comes after the message arrived, so it is there when run returns.
  auto second = Claim::run(name, {{"veltrane://open/x?y=1", "--flag"}, "/work"}, {});
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  ASSERT_EQ(inbox.wait_for(1), 1u);
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"veltrane://open/x?y=1", "--flag"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work");
}

thread_local bool t_prepared_here = false;

// The listener's thread starts like every thread of our libraries: its per-thread data first.
TEST(OneInstance, TheListenerRunsThePrepareStepsBeforeItServes) {
  tasks::add_thread_prepare([] { t_prepared_here = true; });
  std::string name = unique_name("prepared");
  Inbox inbox;
  std::atomic<int> prepared{-1};
  auto first = Claim::run(name, {}, [&](Message m) {
    prepared.store(t_prepared_here ? 1 : 0);
    inbox.put(std::move(m));
  });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  auto second = Claim::run(name, {{"veltrane://open/x"}, "/work"}, {});
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  ASSERT_EQ(inbox.wait_for(1), 1u);
  EXPECT_EQ(prepared.load(), 1);
}

TEST(OneInstance, TheNameIsFreeAgainOnceTheInstanceEnds) {
  std::string name = unique_name("release");
  {
    auto first = Claim::run(name, {}, {});
    ASSERT_EQ(first.outcome, Outcome::Primary);
  }
  auto again = Claim::run(name, {}, {});
  EXPECT_EQ(again.outcome, Outcome::Primary) << again.error;
}

TEST(OneInstance, NamesDifferByUserAndDataDirectory) {
  std::string a = socket_name("com.veltrane.app", 1000, "/home/a/.local/share/com.veltrane.app");
  EXPECT_TRUE(a.starts_with("com.veltrane.app."));
  EXPECT_EQ(a.size(), std::string("com.veltrane.app.").size() + 32);
  EXPECT_NE(a, socket_name("com.veltrane.app", 1001, "/home/a/.local/share/com.veltrane.app"));
  EXPECT_NE(a, socket_name("com.veltrane.app", 1000, "/tmp/other"));
  EXPECT_EQ(a, socket_name("com.veltrane.app", 1000, "/home/a/.local/share/com.veltrane.app"));
}

// Connects to the abstract name `name` and sends `bytes`; false when no one listens there.
bool poke_abstract(const std::string& name, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // No send of nothing: the peer may be gone as soon as it saw the connection.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            (bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return ok;
}

// The name is computable by anyone: a launch must not give its arguments (a one-time sign-in
// code) to another user's process that took the name first.
TEST(OneInstance, ALaunchSendsNothingToANameHeldByAnotherUser) {
  if (!can_run_as_nobody()) GTEST_SKIP() << NEEDS_OTHER_USER;
  std::string name = unique_name("foreign-holder");
  AsNobody holder({"hold", name});
  ASSERT_EQ(holder.ready(), 'L');
  Inbox inbox;
  auto launch = Claim::run(name, {{"veltrane://auth/callback?code=one-time"}, "/"},
                           [&](Message m) { inbox.put(std::move(m)); });
  const std::string of_nobody = "of user " + std::to_string(::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(launch.outcome, Outcome::Foreign);
  EXPECT_NE(launch.error.find("the instance key is held by a socket " + of_nobody),
            std::string::npos)
      << launch.error;
  // Only handing over, as a launch does that found an instance running on its data folder.
  EXPECT_EQ(Claim::hand_over(Place{name, {}}, {{"veltrane://auth/callback?code=two"}, "/"}).outcome,
            Outcome::Foreign);
  // Neither connected: the first connection the holder gets is this one, with its one byte.
  ASSERT_TRUE(poke_abstract(name, "x"));
  EXPECT_EQ(holder.answer(), "received 1 bytes");
}

// A name that another user's socket is bound to without listening refuses a connect, which tells
// nothing of its owner: the kernel's socket tables do, so the launch runs at once on its own
// instead of trying again and again.
TEST(OneInstance, ANameBoundByAnotherUserWithoutListeningIsForeignAtOnce) {
  if (!can_run_as_nobody()) GTEST_SKIP() << NEEDS_OTHER_USER;
  std::string name = unique_name("foreign-binder");
  AsNobody binder({"bind", name});
  ASSERT_EQ(binder.ready(), 'L');
  auto launch = Claim::run(name, {{"veltrane://open/x"}, "/"}, {});
  EXPECT_EQ(launch.outcome, Outcome::Foreign) << launch.error;
  EXPECT_EQ(Claim::hand_over(Place{name, {}}, {{"veltrane://open/x"}, "/"}).outcome,
            Outcome::Foreign);
  ASSERT_TRUE(poke_abstract(name + ".done", ""));
  EXPECT_EQ(binder.answer(), "ended");
}

TEST(OneInstance, TheListenerHearsNoOtherUser) {
  if (!can_run_as_nobody()) GTEST_SKIP() << NEEDS_OTHER_USER;
  std::string name = unique_name("foreign-launch");
  Inbox inbox;
  auto first = Claim::run(name, {}, [&](Message m) { inbox.put(std::move(m)); });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  std::string wire = *encode({{"veltrane://open/x"}, "/"});
  AsNobody launch({"send", name, codec::hex(wire)});
  EXPECT_EQ(launch.answer(), "answer []");  // closed without a word
  EXPECT_EQ(inbox.count(), 0u);
  // The listener goes on serving its own user.
  EXPECT_EQ(Claim::run(name, {{"veltrane://open/y"}, "/"}, {}).outcome, Outcome::HandedOver);
  EXPECT_EQ(inbox.wait_for(1), 1u);
}

TEST(OneInstance, ASilentPeerDelaysNoOtherLaunch) {
  std::string name = unique_name("silent");
  Inbox inbox;
  auto first = Claim::run(
      name, {}, [&](Message m) { inbox.put(std::move(m)); }, std::chrono::milliseconds(5000),
      ListenerOptions{.peer_read_limit = 30s});
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  int silent = connect_raw(name);
  ASSERT_GE(silent, 0);
  auto second = Claim::run(name, {{"veltrane://open/x"}, "/"}, {});
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  EXPECT_EQ(inbox.wait_for(1), 1u);
  // Served while the silent peer is still connected: nothing was closed to make room.
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(silent);
}

TEST(OneInstance, HandOversThatCannotBeCarriedAreRefusedAndSaySo) {
  std::string name = unique_name("refused");
  Inbox inbox;
  auto first = Claim::run(name, {}, [&](Message m) { inbox.put(std::move(m)); });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  auto large = Claim::run(name, {{std::string(MAX_PAYLOAD, 'a')}, "/"}, {});
  EXPECT_EQ(large.outcome, Outcome::Refused);
  EXPECT_NE(large.error.find("more than the 1048576 bytes"), std::string::npos) << large.error;
  auto mangled = Claim::run(name, {{"veltrane://open/\xff"}, "/"}, {});
  EXPECT_EQ(mangled.outcome, Outcome::Refused);
  EXPECT_EQ(mangled.error, "argument 1 is not UTF-8 text");
  // A peer that sends what no launch of ours sends is told no rather than left waiting.
  for (std::string wire : {std::string("\x7f\xff\xff\xff", 4), std::string("\0\0\0\x02{}", 6),
                           std::string("\0\0\0\x10{\"args\":[\"\xff\"]}", 20)}) {
    int fd = connect_raw(name);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_until_closed(fd), "0");
    ::close(fd);
  }
  EXPECT_EQ(inbox.count(), 0u);
  EXPECT_EQ(Claim::run(name, {{"veltrane://open/ok"}, "/"}, {}).outcome, Outcome::HandedOver);
}

// A runtime folder of the test's own, mode 0700 as the session manager makes it, with a long
// path (longer than a socket address holds) to show that the place does not depend on it.
struct RuntimeDir {
  std::filesystem::path path;
  RuntimeDir() {
    char pattern[] = "/tmp/oneinstance-runtime-XXXXXX";
    path = ::mkdtemp(pattern);
    path /= std::string(120, 'r');
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
  }
  ~RuntimeDir() { std::filesystem::remove_all(path.parent_path()); }
};

struct stat status_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Another user cannot take or reach the key: it is a socket file in a folder only this user may
// enter, never a name in the abstract namespace that anyone can compute.
TEST(OneInstance, TheKeyIsASocketFileInAPrivateFolderOfTheRuntimeDirectory) {
  RuntimeDir runtime;
  std::string name = unique_name("place");
  Place place = place_in(name, "test.oneinstance", runtime.path);
  EXPECT_EQ(place.folder, runtime.path / "test.oneinstance");
  EXPECT_EQ(place_in(name, "test.oneinstance", std::nullopt).folder, std::filesystem::path());
  EXPECT_EQ(place_in(name, "test.oneinstance", runtime.path / "missing").folder,
            std::filesystem::path());

  const mode_t old_mask = ::umask(0);  // the folder's mode does not come from the umask
  Inbox inbox;
  auto first = Claim::run(place, {}, [&](Message m) { inbox.put(std::move(m)); });
  ::umask(old_mask);
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  auto folder = status_of(place.folder);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::getuid());
  EXPECT_TRUE(S_ISSOCK(status_of(place.folder / name).st_mode));
  EXPECT_EQ(connect_raw(name), -1);  // nothing listens on the abstract name

  auto second = Claim::run(place, {{"veltrane://open/x"}, "/"}, {});
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  ASSERT_EQ(inbox.wait_for(1), 1u);
  first.listener.reset();
  EXPECT_FALSE(std::filesystem::exists(place.folder / name));  // removed when the instance ends
}

TEST(OneInstance, AStaleSocketFileIsTakenOverAndAFolderOpenToOthersIsNarrowed) {
  RuntimeDir runtime;
  std::string name = unique_name("stale");
  Place place = place_in(name, "test.oneinstance", runtime.path);
  std::filesystem::create_directory(place.folder);
  ::chmod(place.folder.c_str(), 0755);
  {
    // An instance that died: its socket file stays, no one listens on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int folder = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ::close(folder);
  }
  ASSERT_TRUE(S_ISSOCK(status_of(place.folder / name).st_mode));
  Inbox inbox;
  auto first = Claim::run(place, {}, [&](Message m) { inbox.put(std::move(m)); });
  ASSERT_EQ(first.outcome, Outcome::Primary) << first.error;
  EXPECT_EQ(status_of(place.folder).st_mode & 07777, 0700u);
  EXPECT_EQ(Claim::run(place, {{"veltrane://open/y"}, "/"}, {}).outcome, Outcome::HandedOver);
  EXPECT_EQ(inbox.wait_for(1), 1u);
  first.listener.reset();

  // What is not a socket at the name is no stale socket: it stays, and the launch runs alone.
  std::ofstream(place.folder / name) << "not a socket";
  auto blocked = Claim::run(place, {}, {});
  EXPECT_EQ(blocked.outcome, Outcome::Alone);
  EXPECT_TRUE(std::filesystem::is_regular_file(place.folder / name));
}

TEST(OneInstance, AFolderOfAnotherUserIsNeverUsed) {
  if (!can_run_as_nobody()) GTEST_SKIP() << NEEDS_OTHER_USER;
  RuntimeDir runtime;
  std::string name = unique_name("foreign-folder");
  Place place = place_in(name, "test.oneinstance", runtime.path);
  std::filesystem::create_directory(place.folder);
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(place.folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  } else {  // the test command's user with sudo gives the folder away through sudo
    pid_t pid = spawn(
        {"sudo", "-n", "chown", std::to_string(nobody->pw_uid), place.folder.string()}, -1, false);
    int status = 0;
    ASSERT_TRUE(pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0);
  }
  auto launch = Claim::run(place, {{"veltrane://auth/callback?code=one-time"}, "/"}, {});
  EXPECT_EQ(launch.outcome, Outcome::Alone);
  EXPECT_NE(launch.error.find("belongs to user " + std::to_string(nobody->pw_uid)),
            std::string::npos)
      << launch.error;
  EXPECT_FALSE(std::filesystem::exists(place.folder / name));
}

TEST(OneInstance, WireFormRefusesWhatIsNotAMessage) {
  Message m{{"a", "b"}, "/c"};
  auto wire = encode(m);
  ASSERT_TRUE(wire);
  auto back = decode(std::string_view(*wire).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, m.args);
  EXPECT_FALSE(encode({{}, "/\xc3"}));
  for (std::string bad :
       {"", "[]", "{\"args\":3}", "{\"args\":[1]}", "garbage", "{\"args\":[\"veltrane://x\xff\"]}"})
    EXPECT_FALSE(decode(bad)) << bad;
}

}  // namespace
}  // namespace veltrane::oneinstance
