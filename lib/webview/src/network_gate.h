// The web engine's only way out to a host name: a proxy on a loopback port of this process that
// lets a connection through only to a host and port the page's policy admits, spelled exactly
// (a sub-domain of an admitted host, or another port of it, is refused). The engine sends it
// every connection but those to an admitted IP address, so it looks no name up itself: a name is
// looked up here, only once it is admitted, and a refused name reaches no resolver.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quennet/logger.h"

namespace veltrane::webview {

struct GateHost {
  std::string host;  // lower case; "*.example" admits the names below example
  std::uint16_t port = 0;
};

// Looks an admitted name up: getaddrinfo's answer (freed with freeaddrinfo), or nullptr.
using GateResolver = std::function<addrinfo*(const std::string& host, std::uint16_t port)>;
// A record of the gate's: a refusal names the host and port it refused.
using GateLog = std::function<void(quennet::Level level, const std::string& message)>;

// Splits the direct list (network_hosts) into the IP addresses, which the engine may reach
// without the gate (GLib's list matches an address exactly), and the names, which go through it.
struct DirectSplit {
  std::vector<std::string> addresses;  // "127.0.0.1:8742", "[::1]:8742"
  std::vector<GateHost> names;
};
DirectSplit split_direct_hosts(const std::vector<std::string>& direct);

// Whether a gate with these hosts lets `host`:`port` through (host as the request names it).
bool gate_admits(const std::vector<GateHost>& admitted, std::string_view host, std::uint16_t port);

class NetworkGate {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing; nothing when it cannot.
  static std::shared_ptr<NetworkGate> start(std::vector<GateHost> admitted, GateLog log,
                                            GateResolver resolver = {});
  std::uint16_t port() const { return port_; }

  NetworkGate(std::vector<GateHost> admitted, GateLog log, GateResolver resolver);
  void serve(int listener);

 private:
  void handle(int client);
  std::vector<GateHost> admitted_;
  GateLog log_;
  GateResolver resolver_;
  std::uint16_t port_ = 0;
};

}  // namespace veltrane::webview
