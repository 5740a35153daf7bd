// One running instance per user and data directory: the first instance listens on an abstract
// Unix socket whose name carries the application identifier and a hash of the user id and the
// data directory; a later launch hands its arguments and working directory to it and ends.
// Only a peer of the same user is heard (its credentials are checked), so other users on the
// machine, and tests with their own home folders, never reach each other's instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::oneinstance {

struct Message {
  std::vector<std::string> args;  // the launch's arguments after the program name
  std::string cwd;
};

// The socket name without the leading NUL: "<identifier>.<32 hex digits>".
std::string socket_name(std::string_view identifier, uid_t uid, std::string_view data_dir);

// The running instance's side. The callback runs on the listener's own thread, once per launch
// that handed over, after the launch has been told its message arrived.
class Listener {
 public:
  ~Listener();  // stops the thread and closes the socket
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
  HandedOver,  // another instance has the message; this process should end
  Alone,       // the mechanism failed; run without it (`error` says why)
};

struct ClaimResult {
  Outcome outcome = Outcome::Alone;
  std::unique_ptr<Listener> listener;
  std::string error;
};

class Claim {
 public:
  // Becomes the instance, or hands `message` over to the one that runs. `timeout` bounds the
  // hand-over (connect, send, acknowledgement).
  static ClaimResult run(const std::string& name, const Message& message,
                         std::function<void(Message)> on_message,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
};

// The wire form: a 4-byte big-endian length, then a JSON object {"args": [...], "cwd": "..."}.
std::string encode(const Message& message);
std::expected<Message, std::string> decode(std::string_view payload);

}  // namespace veltrane::oneinstance
