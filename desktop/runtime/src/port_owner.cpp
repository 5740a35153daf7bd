// Who listens on a port, from the kernel's socket tables and this process's descriptors.
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "port_owner_internal.h"

namespace veltrane::runtime {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view TCP_LISTEN = "0A";

bool hex_number(std::string_view text, unsigned long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The table prints each 32-bit word of an address in host byte order (little-endian here), so
// 127.0.0.1 reads "0100007F" and ::1 ends in "01000000".
bool reachable_from_localhost(std::string_view address) {
  auto word = [&](std::size_t i) { return address.substr(i * 8, 8); };
  auto loopback_v4 = [](std::string_view w) { return w.size() == 8 && w.substr(6, 2) == "7F"; };
  if (address.size() == 8) return address == "00000000" || loopback_v4(address);
  if (address.size() != 32) return false;
  bool zero_head = word(0) == "00000000" && word(1) == "00000000";
  if (!zero_head) return false;
  if (word(2) == "00000000") return word(3) == "00000000" || word(3) == "01000000";
  // An IPv4-mapped address (::ffff:a.b.c.d).
  return word(2) == "FFFF0000" && (word(3) == "00000000" || loopback_v4(word(3)));
}

// The inodes of the sockets that listen on `port` where localhost reaches them.
void listeners_in(const fs::path& table, std::uint16_t port, std::set<unsigned long long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != TCP_LISTEN) continue;
    auto colon = local.find(':');
    unsigned long long local_port = 0, number = 0;
    if (colon == std::string::npos ||
        !hex_number(std::string_view(local).substr(colon + 1), local_port))
      continue;
    if (local_port != port || !reachable_from_localhost(std::string_view(local).substr(0, colon)))
      continue;
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (ec == std::errc() && end == inode.data() + inode.size()) out.insert(number);
  }
}

// The socket inodes among this process's descriptors ("socket:[1234]").
std::set<unsigned long long> own_sockets(const fs::path& fd_dir) {
  std::set<unsigned long long> out;
  std::error_code ec;
  for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path(), link_ec).native();
    constexpr std::string_view PREFIX = "socket:[";
    if (link_ec || !target.starts_with(PREFIX) || !target.ends_with(']')) continue;
    std::string_view digits = std::string_view(target).substr(PREFIX.size());
    digits.remove_suffix(1);
    unsigned long long number = 0;
    auto [p, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (perr == std::errc() && p == digits.data() + digits.size()) out.insert(number);
  }
  return out;
}

}  // namespace

PortListener port_listener(std::uint16_t port, const fs::path& proc) {
  std::set<unsigned long long> listening;
  listeners_in(proc / "net" / "tcp", port, listening);
  listeners_in(proc / "net" / "tcp6", port, listening);
  if (listening.empty()) return PortListener::None;
  std::set<unsigned long long> own = own_sockets(proc / "self" / "fd");
  for (unsigned long long inode : listening)
    if (!own.contains(inode)) return PortListener::Other;
  return PortListener::Ours;
}

}  // namespace veltrane::runtime
