// Who listens on a port, from the kernel's socket tables and this process's descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

constexpr unsigned char MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct Listener {
  std::string address;  // as the table prints it
  unsigned long long inode = 0;
};

// The sockets that listen on `port`, with their addresses.
void listeners_in(const fs::path& table, std::uint16_t port, std::vector<Listener>& out) {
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
    if (local_port != port) continue;
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (ec == std::errc() && end == inode.data() + inode.size())
      out.push_back({local.substr(0, colon), number});
  }
}

std::vector<Listener> listeners_of(const fs::path& proc, std::uint16_t port) {
  std::vector<Listener> out;
  listeners_in(proc / "net" / "tcp", port, out);
  listeners_in(proc / "net" / "tcp6", port, out);
  return out;
}

// Address bytes as the tables print them: each 32-bit word in host byte order, in hex.
std::string table_form(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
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

// Every listener given is one of this process's sockets, or not, or there is none.
PortListener judge(const std::vector<unsigned long long>& inodes, const fs::path& proc) {
  if (inodes.empty()) return PortListener::None;
  std::set<unsigned long long> own = own_sockets(proc / "self" / "fd");
  for (unsigned long long inode : inodes)
    if (!own.contains(inode)) return PortListener::Other;
  return PortListener::Ours;
}

}  // namespace

PortListener port_listener(std::uint16_t port, const fs::path& proc) {
  std::vector<unsigned long long> reachable;
  for (const Listener& l : listeners_of(proc, port))
    if (reachable_from_localhost(l.address)) reachable.push_back(l.inode);
  return judge(reachable, proc);
}

PortListener listener_reached(std::string_view address, std::uint16_t port, const fs::path& proc) {
  std::string text(address);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char v4[4], v6[16];
  bool is_v4 = inet_pton(AF_INET, text.c_str(), v4) == 1;
  if (!is_v4) {
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return PortListener::None;
    // An IPv4-mapped address is an IPv4 connection.
    if (std::memcmp(v6, MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0) {
      std::memcpy(v4, v6 + sizeof MAPPED_PREFIX, 4);
      is_v4 = true;
    }
  }
  // The kernel's preference among the listeners that accept the connection, highest first: the
  // very address (an IPv4 socket before an IPv6 one holding it mapped), then the wildcard (IPv4
  // before IPv6). Only the most preferred that exist take the connection.
  auto mapped = [](const unsigned char* four) {
    unsigned char out[16];
    std::memcpy(out, MAPPED_PREFIX, sizeof MAPPED_PREFIX);
    std::memcpy(out + sizeof MAPPED_PREFIX, four, 4);
    return table_form(out, 16);
  };
  static constexpr unsigned char ANY4[4] = {0, 0, 0, 0};
  const std::string any4(8, '0'), any6(32, '0');
  std::vector<std::vector<std::string>> ranks;
  if (is_v4)
    ranks = {{table_form(v4, 4)}, {mapped(v4)}, {any4}, {any6, mapped(ANY4)}};
  else
    ranks = {{table_form(v6, 16)}, {any6}};
  std::vector<Listener> listening = listeners_of(proc, port);
  for (const auto& alike : ranks) {
    std::vector<unsigned long long> taking;
    for (const Listener& l : listening)
      if (std::find(alike.begin(), alike.end(), l.address) != alike.end())
        taking.push_back(l.inode);
    if (!taking.empty()) return judge(taking, proc);
  }
  return PortListener::None;
}

bool listens_here(std::uint16_t port, const fs::path& proc) {
  std::vector<Listener> listening = listeners_of(proc, port);
  if (listening.empty()) return false;
  std::set<unsigned long long> own = own_sockets(proc / "self" / "fd");
  return std::any_of(listening.begin(), listening.end(),
                     [&](const Listener& l) { return own.contains(l.inode); });
}

PortListener localhost_listener(std::uint16_t port, const fs::path& proc) {
  // A connection goes to the first address with a listener that accepts it.
  for (std::string_view address : {"127.0.0.1", "::1"})
    if (PortListener who = listener_reached(address, port, proc); who != PortListener::None)
      return who;
  return PortListener::None;
}

}  // namespace veltrane::runtime
