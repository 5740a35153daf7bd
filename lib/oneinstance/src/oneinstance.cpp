#include "oneinstance/oneinstance.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "codec/sha256.h"
#include "tasks/thread_start.h"
#include "utf8/utf8.h"

namespace veltrane::oneinstance {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t HEAD_BYTES = 4;
// The listener's one-byte answer: the message arrived, or it was refused (too large or not a
// message of ours), so the launch can tell the user instead of starting a second instance.
constexpr char ACK = '1';
constexpr char REFUSED = '0';
constexpr int LISTEN_BACKLOG = 64;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
};

sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file; the name goes when the last socket closes.
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// The file `name` in the folder open at `folder`. A socket path has room for 107 bytes, less
// than a runtime folder's path may take, so the folder is reached through its descriptor
// (/proc/self/fd/N), which also keeps a folder swapped in under the same name out of the way.
std::optional<sockaddr_un> file_address(int folder, const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The users whose sockets are bound to the abstract name `name`, as the kernel's socket tables
// tell (NETLINK_SOCK_DIAG); nothing when the tables cannot be read. Anyone may bind an abstract
// name, listening or not, and a socket that does not listen, or whose queue is full, answers a
// connect with a refusal, or holds it, instead of the credentials of its owner.
std::optional<std::vector<uid_t>> abstract_name_holders(const std::string& name) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = ~0u;
  ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  const std::string wanted = std::string(1, '\0') + name;
  std::vector<uid_t> holders;
  alignas(nlmsghdr) char buffer[32 * 1024];
  for (;;) {
    const ssize_t got = ::recv(nl.fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return holders;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attrs_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      std::optional<std::string_view> bound;
      std::optional<uid_t> uid;
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrs_left);
           a = RTA_NEXT(a, attrs_left)) {
        if (a->rta_type == UNIX_DIAG_NAME)
          bound = std::string_view(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid_t))
          uid = *static_cast<const uid_t*>(RTA_DATA(a));
      }
      if (bound && *bound == wanted && uid) holders.push_back(*uid);
    }
  }
}

// Another user's socket bound to the abstract name, named for the launch's message; nothing
// when none is, or when that cannot be told (the connect then tells what it can).
std::optional<std::string> foreign_holder_of(const std::string& name) {
  auto holders = abstract_name_holders(name);
  if (!holders) return std::nullopt;
  for (uid_t uid : *holders)
    if (uid != ::getuid())
      return "the instance key is held by a socket of user " + std::to_string(uid) +
             ", not by this user";
  return std::nullopt;
}

// The user at the other end of a connected socket, as the kernel recorded it at connect (or
// listen) time, so a process cannot claim to be someone else.
std::expected<ucred, std::string> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(errno_text("peer credentials"));
  return cred;
}

// Reads exactly `n` bytes before the deadline.
bool read_all(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::uint32_t read_length(const char* head) {
  auto b = [head](int i) { return std::uint32_t(static_cast<unsigned char>(head[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// One connected launch while its message comes in.
struct Peer {
  Fd socket;
  Clock::time_point deadline;
  std::string received;  // the head, then the body
  std::size_t wanted = HEAD_BYTES;
  bool head_done = false;
};

enum class Progress { Waiting, Complete, Failed, TooLarge };

Progress read_some(Peer& peer) {
  char buffer[64 * 1024];
  while (peer.received.size() < peer.wanted) {
    std::size_t room = std::min(sizeof buffer, peer.wanted - peer.received.size());
    ssize_t got = ::recv(peer.socket.fd, buffer, room, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
    if (got <= 0) return Progress::Failed;
    peer.received.append(buffer, static_cast<std::size_t>(got));
    if (!peer.head_done && peer.received.size() == HEAD_BYTES) {
      std::uint32_t size = read_length(peer.received.data());
      if (size > MAX_PAYLOAD) return Progress::TooLarge;
      peer.head_done = true;
      peer.wanted = HEAD_BYTES + size;
    }
  }
  return Progress::Complete;
}

}  // namespace

struct Listener::State {
  Fd socket;
  // At a folder place: the folder, the socket file's name and its inode, so that the file is
  // removed when the instance ends, unless another instance has taken the place since.
  Fd folder;
  std::string file_name;
  ino_t file_inode = 0;
  Fd wake{::eventfd(0, EFD_CLOEXEC)};
  std::function<void(Message)> on_message;
  ListenerOptions options;
  std::thread thread;
  std::list<Peer> peers;

  void accept_peer() {
    Fd peer(::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.fd < 0) return;
    // Another user's process is closed before a byte is read from it.
    auto cred = peer_of(peer.fd);
    if (!cred || cred->uid != ::getuid()) return;
    peers.push_back(Peer{std::move(peer), Clock::now() + options.peer_read_limit, {}});
  }

  // Answers and closes a peer whose message is in (or cannot be taken); true when it is done.
  bool serve_peer(Peer& peer) {
    Progress progress = read_some(peer);
    if (progress == Progress::Waiting) return false;
    if (progress == Progress::Failed) return true;
    std::optional<Message> message;
    if (progress == Progress::Complete)
      if (auto m = decode(std::string_view(peer.received).substr(HEAD_BYTES))) message = *m;
    char answer = message ? ACK : REFUSED;
    (void)::send(peer.socket.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    peer.socket = Fd();
    if (message && on_message) on_message(std::move(*message));
    return true;
  }

  int poll_timeout() const {
    if (peers.empty()) return -1;
    auto soonest = std::min_element(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
                     return a.deadline < b.deadline;
                   })->deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  void serve() {
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      fds.push_back({wake.fd, POLLIN, 0});
      // A full house leaves further launches in the socket's queue until a slot frees.
      fds.push_back({peers.size() < options.max_peers ? socket.fd : -1, POLLIN, 0});
      for (const auto& p : peers) fds.push_back({p.socket.fd, POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), poll_timeout());
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      std::size_t i = 2;
      auto now = Clock::now();
      for (auto it = peers.begin(); it != peers.end(); ++i) {
        bool done = fds[i].revents ? serve_peer(*it) : false;
        if (!done && now >= it->deadline) done = true;  // silent too long: dropped unanswered
        it = done ? peers.erase(it) : std::next(it);
      }
      if (fds[1].revents & POLLIN) accept_peer();
    }
  }
};

Listener::~Listener() {
  std::uint64_t one = 1;
  (void)!::write(state_->wake.fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->folder.fd >= 0) {
    struct stat st{};
    if (::fstatat(state_->folder.fd, state_->file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == state_->file_inode)
      ::unlinkat(state_->folder.fd, state_->file_name.c_str(), 0);
  }
}

Place place_in(std::string name, std::string_view identifier,
               const std::optional<std::filesystem::path>& runtime_dir) {
  std::error_code ec;
  if (!runtime_dir || !runtime_dir->is_absolute() ||
      !std::filesystem::is_directory(*runtime_dir, ec))
    return {std::move(name), {}};
  return {std::move(name), *runtime_dir / identifier};
}

std::string socket_name(std::string_view identifier, uid_t uid, std::string_view data_dir) {
  std::string key = std::to_string(uid);
  key.push_back('\0');
  key.append(data_dir);
  return std::string(identifier) + "." + codec::sha256_hex(key).substr(0, 32);
}

std::expected<std::string, std::string> encode(const Message& message) {
  for (std::size_t i = 0; i < message.args.size(); ++i)
    if (!utf8::is_valid(message.args[i]))
      return std::unexpected("argument " + std::to_string(i + 1) + " is not UTF-8 text");
  if (!utf8::is_valid(message.cwd))
    return std::unexpected(std::string("the working directory is not UTF-8 text"));
  for (const auto& why : message.refused)
    if (!utf8::is_valid(why)) return std::unexpected(std::string("a refusal is not UTF-8 text"));
  nlohmann::json wire{{"args", message.args}, {"cwd", message.cwd}};
  if (!message.refused.empty()) wire["refused"] = message.refused;
  std::string body = wire.dump();
  if (body.size() > MAX_PAYLOAD)
    return std::unexpected("the launch arguments take " + std::to_string(body.size()) +
                           " bytes, more than the " + std::to_string(MAX_PAYLOAD) +
                           " bytes a hand-over to the running instance may carry");
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + body;
}

std::expected<Message, std::string> decode(std::string_view payload) {
  // The parser refuses invalid UTF-8 inside strings, so a refused link never turns into a
  // different one on the way.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("not a JSON object"));
  Message m;
  auto args = j.find("args");
  if (args == j.end() || !args->is_array()) return std::unexpected(std::string("no args"));
  for (const auto& a : *args) {
    if (!a.is_string()) return std::unexpected(std::string("an argument is not a string"));
    m.args.push_back(a.get<std::string>());
  }
  if (auto cwd = j.find("cwd"); cwd != j.end() && cwd->is_string()) m.cwd = cwd->get<std::string>();
  if (auto refused = j.find("refused"); refused != j.end() && refused->is_array())
    for (const auto& why : *refused)
      if (why.is_string()) m.refused.push_back(why.get<std::string>());
  return m;
}

namespace {

// The private folder of a place, opened: made with mode 0700 when missing, and refused unless it
// is a directory of this user; its mode is set to 0700 whatever it was (the umask may have
// narrowed it too far, an earlier hand may have widened it).
std::expected<Fd, std::string> open_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(("instance folder " + folder.string()).c_str()));
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0)
    return std::unexpected(errno_text(("instance folder " + folder.string()).c_str()));
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return std::unexpected(errno_text("instance folder"));
  if (st.st_uid != ::getuid())
    return std::unexpected("the instance folder " + folder.string() + " belongs to user " +
                           std::to_string(st.st_uid) + ", not to this user");
  if ((st.st_mode & 0777) != 0700 && ::fchmod(dir.fd, 0700) != 0)
    return std::unexpected(errno_text(("instance folder " + folder.string()).c_str()));
  return dir;
}

// Holds the place's lock file until it goes: one launch at a time decides whether a socket file
// is stale and takes the place.
struct PlaceLock {
  Fd file;
  static std::expected<PlaceLock, std::string> take(int folder, const std::string& name,
                                                    std::chrono::milliseconds timeout) {
    PlaceLock lock{Fd(::openat(folder, (name + ".lock").c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))};
    if (lock.file.fd < 0) return std::unexpected(errno_text("instance lock"));
    const auto deadline = Clock::now() + timeout;
    while (::flock(lock.file.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(errno_text("instance lock"));
      if (Clock::now() >= deadline)
        return std::unexpected(std::string("another launch held the instance lock too long"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lock;
  }
};

// The instance's side once its socket is bound: listening, and served on a thread of its own.
std::expected<std::shared_ptr<Listener::State>, std::string> start_listener(
    Fd s, Fd folder, const std::string& name, std::function<void(Message)> on_message,
    ListenerOptions options) {
  if (::listen(s.fd, LISTEN_BACKLOG) != 0) return std::unexpected(errno_text("listen"));
  auto state = std::make_shared<Listener::State>();
  if (state->wake.fd < 0) return std::unexpected(errno_text("eventfd"));
  if (folder.fd >= 0) {
    struct stat st{};
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      state->file_inode = st.st_ino;
    state->file_name = name;
    state->folder = std::move(folder);
  }
  state->socket = std::move(s);
  state->on_message = std::move(on_message);
  state->options = options;
  state->thread = veltrane::tasks::start_joinable_thread([raw = state.get()] { raw->serve(); });
  return state;
}

// The launch's side once it is connected: the message goes only to an instance of this user.
ClaimResult send_over(int fd, const Message& message, std::chrono::milliseconds timeout) {
  auto holder = peer_of(fd);
  if (!holder) return {Outcome::Alone, nullptr, holder.error()};
  if (holder->uid != ::getuid())
    return {Outcome::Foreign, nullptr,
            "the instance key is held by a process of user " + std::to_string(holder->uid) +
                " (pid " + std::to_string(holder->pid) + "), not by this user"};
  auto wire = encode(message);
  if (!wire) return {Outcome::Refused, nullptr, wire.error()};
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!write_all(fd, *wire)) return {Outcome::Alone, nullptr, errno_text("send")};
  char answer = 0;
  if (!read_all(fd, &answer, 1, Clock::now() + timeout))
    return {Outcome::Alone, nullptr, "the running instance did not acknowledge the hand-over"};
  if (answer != ACK)
    return {Outcome::Refused, nullptr, "the running instance refused the hand-over"};
  return {Outcome::HandedOver, nullptr, {}};
}

}  // namespace

ClaimResult Claim::run(const Place& place, const Message& message,
                       std::function<void(Message)> on_message, std::chrono::milliseconds timeout,
                       ListenerOptions options) {
  const std::string& name = place.name;
  socklen_t len = 0;
  sockaddr_un addr{};
  Fd folder;
  std::optional<PlaceLock> lock;
  if (place.folder.empty()) {
    addr = abstract_address(name, len);
  } else {
    auto opened = open_private_folder(place.folder);
    if (!opened) return {Outcome::Alone, nullptr, opened.error()};
    folder = std::move(*opened);
    auto at = file_address(folder.fd, name, len);
    if (!at) return {Outcome::Alone, nullptr, "the instance name is too long for a socket"};
    addr = *at;
    auto taken = PlaceLock::take(folder.fd, name, timeout);
    if (!taken) return {Outcome::Alone, nullptr, taken.error()};
    lock = std::move(*taken);
  }
  ClaimResult result;
  // Twice: an instance that was ending when we tried to reach it leaves the name free, and a
  // stale socket file, once removed, leaves the place free.
  for (int round = 0; round < 2; ++round) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      auto started =
          start_listener(std::move(s), std::move(folder), name, std::move(on_message), options);
      if (!started) return {Outcome::Alone, nullptr, started.error()};
      return {Outcome::Primary, std::unique_ptr<Listener>(new Listener(std::move(*started))), {}};
    }
    if (errno != EADDRINUSE) return {Outcome::Alone, nullptr, errno_text("bind")};
    if (folder.fd < 0)
      if (auto foreign = foreign_holder_of(name))
        return {Outcome::Foreign, nullptr, std::move(*foreign)};
    // Someone holds the name: hand the message over, once we know it is one of ours.
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (c.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      result = {Outcome::Alone, nullptr, errno_text("connect")};
      // No one listens on the socket file: an instance ended without removing it. Only a
      // socket of this user's is removed, in the folder no one else may enter.
      struct stat st{};
      if (folder.fd >= 0 && errno == ECONNREFUSED &&
          ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
        ::unlinkat(folder.fd, name.c_str(), 0);
      continue;
    }
    // The hand-over needs no lock: the place is taken, and its holder answers.
    lock.reset();
    return send_over(c.fd, message, timeout);
  }
  return result;
}

ClaimResult Claim::listen(const std::string& name, std::function<void(Message)> on_message,
                          ListenerOptions options) {
  socklen_t len = 0;
  const sockaddr_un addr = abstract_address(name, len);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return {Outcome::Alone, nullptr, errno_text("bind")};
  auto started = start_listener(std::move(s), Fd(), name, std::move(on_message), options);
  if (!started) return {Outcome::Alone, nullptr, started.error()};
  return {Outcome::Primary, std::unique_ptr<Listener>(new Listener(std::move(*started))), {}};
}

ClaimResult Claim::hand_over(const Place& place, const Message& message,
                             std::chrono::milliseconds timeout) {
  socklen_t len = 0;
  sockaddr_un addr{};
  Fd folder;
  if (place.folder.empty()) {
    // Another user's socket at the name is not connected to at all: it may never answer.
    if (auto foreign = foreign_holder_of(place.name))
      return {Outcome::Foreign, nullptr, std::move(*foreign)};
    addr = abstract_address(place.name, len);
  } else {
    // Only a folder of this user's is entered; nothing is made or changed in it.
    folder = Fd(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_uid != ::getuid())
      return {Outcome::Alone, nullptr,
              "no instance folder of this user at " + place.folder.string()};
    auto at = file_address(folder.fd, place.name, len);
    if (!at) return {Outcome::Alone, nullptr, "the instance name is too long for a socket"};
    addr = *at;
  }
  Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (c.fd < 0) return {Outcome::Alone, nullptr, errno_text("socket")};
  if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return {Outcome::Alone, nullptr, errno_text("connect")};
  return send_over(c.fd, message, timeout);
}

}  // namespace veltrane::oneinstance
