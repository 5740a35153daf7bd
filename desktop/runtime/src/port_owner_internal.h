// Who listens on a local TCP port: this process, another program, or nobody. The service runs
// on a thread of this process, so a listening socket of its port that is not one of this
// process's own descriptors belongs to another program, whatever that program answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace veltrane::runtime {

enum class PortListener {
  None,   // nothing listens on the port where a connection to localhost could reach it
  Ours,   // every such listener is a socket of this process
  Other,  // at least one such listener belongs to another program
};

// Reads <proc>/net/tcp and <proc>/net/tcp6 for the listening sockets of `port` on a loopback or
// wildcard address, and <proc>/self/fd for this process's own socket inodes.
PortListener port_listener(std::uint16_t port,
                           const std::filesystem::path& proc = std::filesystem::path("/proc"));

// The owner of the listener that takes a connection made to `address` (an IPv4 or IPv6 address
// as text, as a client reports the one it reached) on `port`: of the listeners that accept it,
// those the kernel prefers (bound to that very address, else the wildcard of its family, else an
// IPv6 wildcard for an IPv4 address). A listener of another program on an address the
// connection does not go to changes nothing. None also for an address that is not one.
PortListener listener_reached(std::string_view address, std::uint16_t port,
                              const std::filesystem::path& proc = std::filesystem::path("/proc"));

// Whether one of this process's sockets listens on `port`, on any address.
bool listens_here(std::uint16_t port,
                  const std::filesystem::path& proc = std::filesystem::path("/proc"));

// listener_reached for a connection to localhost as the program's HTTP client makes one (it
// tries 127.0.0.1, then ::1): the listener a health request of the program or the page reaches.
PortListener localhost_listener(std::uint16_t port,
                                const std::filesystem::path& proc = std::filesystem::path("/proc"));

}  // namespace veltrane::runtime
