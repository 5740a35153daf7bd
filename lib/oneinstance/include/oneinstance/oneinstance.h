// One running instance per user and data directory: the first instance listens on a Unix socket
// whose name carries the application identifier and a hash of the user id and the data
// directory; a later launch hands its arguments and working directory to it and ends.
//
// The socket is a file in a folder of the user's runtime directory that only the user can enter
// (mode 0700), so no other user can take the name first or reach it; only where there is no
// runtime directory is it a name in the abstract namespace, which anyone on the machine can
// compute and take. Either way both sides check who is at the other end (SO_PEERCRED) before a
// byte goes either way: the listener hears only launches of its own user, and a launch hands over
// only to an instance of its own user. A name held by another user leaves the launch running
// alone (Outcome::Foreign).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::oneinstance {

// The largest message body a hand-over carries; a launch with more refuses itself.
inline constexpr std::size_t MAX_PAYLOAD = 1024 * 1024;

// Texts travel as JSON strings, so every argument and the working directory must be UTF-8.
struct Message {
  std::vector<std::string> args;  // the launch's arguments after the program name
  std::string cwd;
  // Why arguments the launch meant as links stayed behind, for the running instance's log.
  std::vector<std::string> refused;
};

// The socket name without the leading NUL: "<identifier>.<32 hex digits>".
std::string socket_name(std::string_view identifier, uid_t uid, std::string_view data_dir);

// Where an instance listens: the socket file `name` in the private `folder`, or, with no folder,
// the abstract name `name`.
struct Place {
  std::string name;
  std::filesystem::path folder;
};

// The place of the instance named `name`: in the folder `identifier` of `runtime_dir` when that
// is an existing directory (the folder is made, mode 0700, when the instance claims it), else the
// abstract name.
Place place_in(std::string name, std::string_view identifier,
               const std::optional<std::filesystem::path>& runtime_dir);

// The running instance's side. Peers are served side by side, each with a read limit, so a
// peer that connects and stays silent delays no one else. The callback runs on the listener's
// own thread, once per launch that handed over, after the launch has been told its message
// arrived.
class Listener {
 public:
  ~Listener();  // stops the thread and closes the socket and every open peer
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  struct State;

 private:
  friend class Claim;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

enum class Outcome {
  Primary,     // this process is the instance; `listener` is set
  HandedOver,  // the running instance has the message; this process should end
  Alone,       // no instance of this user could be reached or made; run without (`error`)
  Foreign,     // another user's process holds the place (`error` names it); nothing was sent, and
               // waiting cannot help: run without
  Refused,     // the message cannot be handed over (`error`); this launch should end with it
};

struct ClaimResult {
  Outcome outcome = Outcome::Alone;
  std::unique_ptr<Listener> listener;
  std::string error;
};

struct ListenerOptions {
  // How long a connected peer may take to send its whole message.
  std::chrono::milliseconds peer_read_limit{2000};
  // Peers served at once; further ones wait in the socket's queue.
  std::size_t max_peers = 64;
};

class Claim {
 public:
  // Becomes the instance, or hands `message` over to the one that runs. `timeout` bounds the
  // hand-over (send and acknowledgement).
  //
  // At a folder place the folder must be a directory of this user (its mode is set to 0700); a
  // socket file that no instance listens on any more (one that ended without removing it) is
  // removed and the place taken. Launches that claim one place at once take turns (a lock file
  // beside the socket), so a stale file is never removed from under an instance that just took
  // it.
  static ClaimResult run(const Place& place, const Message& message,
                         std::function<void(Message)> on_message,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                         ListenerOptions options = {});
  // The abstract name `name`.
  static ClaimResult run(const std::string& name, const Message& message,
                         std::function<void(Message)> on_message,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                         ListenerOptions options = {}) {
    return run(Place{name, {}}, message, std::move(on_message), timeout, options);
  }
  // Listens on the abstract name `name` as well, without handing anything over: Primary with
  // `listener`, or Alone with `error` (the name is held).
  static ClaimResult listen(const std::string& name, std::function<void(Message)> on_message,
                            ListenerOptions options = {});
  // Only hands `message` over to an instance of this user that listens at `place`: HandedOver,
  // Refused, Foreign when another user's process listens there, or Alone with `error` when none
  // listens there.
  static ClaimResult hand_over(const Place& place, const Message& message,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
};

// The wire form: a 4-byte big-endian length, then a JSON object {"args": [...], "cwd": "..."}.
// Text that is not UTF-8 is refused, never replaced, so a link arrives as sent or not at all.
std::expected<std::string, std::string> encode(const Message& message);
std::expected<Message, std::string> decode(std::string_view payload);

}  // namespace veltrane::oneinstance
