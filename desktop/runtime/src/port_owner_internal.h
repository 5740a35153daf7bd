// Who listens on a local TCP port: this process, another program, or nobody. The service runs
// on a thread of this process, so a listening socket of its port that is not one of this
// process's own descriptors belongs to another program, whatever that program answers.
#pragma once

#include <cstdint>
#include <filesystem>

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

}  // namespace veltrane::runtime
