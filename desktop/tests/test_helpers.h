// What the desktop's C++ tests share: the DSK records of the test process (through the ingestion
// hand-off every record passes) and a loopback port that nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <quennet/ingest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace veltrane::desktop::testing {

struct RecordingSink : quennet::ingest::LogRowSink {
  std::mutex mu;
  std::vector<nlohmann::json> rows;
  void push(quennet::ingest::RowEntry row) noexcept override {
    nlohmann::json r = row.flat.columns_json();
    if (r["sub"] != "DSK") return;
    r["fields"] = row.flat.extras_json();
    std::lock_guard lock(mu);
    rows.push_back(std::move(r));
  }
  bool stopped() const noexcept override { return false; }
  // The rows pushed so far: `since(mark())` are a test's own, whatever tests ran before it.
  std::size_t mark() {
    std::lock_guard lock(mu);
    return rows.size();
  }
  std::vector<nlohmann::json> since(std::size_t mark) {
    std::lock_guard lock(mu);
    return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(mark, rows.size())), rows.end()};
  }
  std::vector<nlohmann::json> with_message(std::string_view msg, std::size_t since_mark = 0) {
    std::vector<nlohmann::json> out;
    for (auto& r : since(since_mark))
      if (r["msg"] == msg) out.push_back(std::move(r));
    return out;
  }
};

inline RecordingSink& records() {
  static auto sink = [] {
    auto s = std::make_shared<RecordingSink>();
    quennet::ingest::install_log_sink(s);
    return s;
  }();
  return *sink;
}

// Bound, then closed again: a connection to it is refused.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace veltrane::desktop::testing
