// What the pipeline benchmarks share: one loopback server that plays the product API and Google
// for the whole run, and the plain request they send in bulk.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ondrix/batch.h"
#include "ondrix/inference.h"

namespace bench {

// The packaged cpp-httplib listens with a backlog of 5, so a burst of 64 new connections loses
// SYNs and waits out the 1 s retransmit. A real provider's backlog is large; give ours one too.
inline void widen_backlog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening)
      ::listen(fd, 1024);
  }
}

// Listens on a free loopback port in a thread of its own and points the module's product API and
// Google base URLs at it. Routes are added before start().
struct LoopbackPeer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  void bind() {
    port = server.bind_to_any_port("127.0.0.1");
    widen_backlog(port);
  }
  // The user's own Google key, so no credit check or deduction runs.
  void serve_custom_google_key() {
    server.Get("/org/api-keys", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"is_custom_keys":true,"providers":{"google":{"api_key":"k","key_origin":"custom"}}})",
          "application/json");
    });
  }
  void start() {
    thread = std::thread([this] { server.listen_after_bind(); });
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("VELTRANE_OVERRIDE_PRODUCT_API_BASE", base.c_str(), 1);
    ::setenv("VELTRANE_OVERRIDE_GOOGLE_API_BASE", base.c_str(), 1);
  }
  ~LoopbackPeer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

inline ondrix::batch::PreparedRequest message_request(int i) {
  ondrix::LlmRequest r;
  r.prompt_key = "message";
  r.prompt_params = ondrix::Json{{"content", "question number " + std::to_string(i)}};
  r.args.agent_driver = "bench";
  r.args.chat_id = "chat";
  return {ondrix::PromptKey::message, std::move(r), nullptr};
}

}  // namespace bench
