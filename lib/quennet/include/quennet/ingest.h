// The hand-off of log records to the ingestion (Arrow) sink. The ingestion library installs its
// log sink here once it has started; until then enabled() is false and records are not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace quennet::ingest {

struct RowEntry {
  nlohmann::json::object_t columns;
  std::vector<nlohmann::json::object_t> maps;
  std::uint8_t level = 2;
};

// What the ingestion library's log sink offers the logging library. push must never wait: the
// sink drops the row when it is stopped, full or filtered by level.
class LogRowSink {
 public:
  virtual ~LogRowSink() = default;
  virtual void push(RowEntry row) noexcept = 0;
  virtual bool stopped() const noexcept = 0;
};

// Installs the process-wide log sink; only the first call wins (later ones return false and keep
// nothing). The sink lives for the rest of the process.
bool install_log_sink(std::shared_ptr<LogRowSink> sink) noexcept;

// True once a log sink has been installed, also after it has stopped. Takes no lock.
bool enabled() noexcept;

// Builds one row and hands it to the installed sink; without a sink, or with a stopped one, the
// extra map is dropped.
void push_log(std::uint8_t level, std::string_view subsystem, std::string_view file,
              std::uint32_t line, std::string_view message, std::string_view kind,
              nlohmann::json::object_t extra) noexcept;

// The row push_log builds, exposed for the sink's own tests.
RowEntry make_log_row(std::uint8_t level, std::string_view subsystem, std::string_view file,
                      std::uint32_t line, std::string_view message, std::string_view kind,
                      nlohmann::json::object_t extra);

}  // namespace quennet::ingest
