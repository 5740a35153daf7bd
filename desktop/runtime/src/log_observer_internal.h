// A view of the runtime's own log records, for tests and the runtime harness (the desktop
// program's write policy keeps them off the console and the file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veltrane::runtime {

struct LogRecordView {
  std::uint8_t level;  // 0 error .. 4 trace
  std::string message;
  std::string extra_json;  // the record's extra fields as a JSON object text
};

// Called for every record, on the thread that writes it; empty function to stop.
void set_log_observer(std::function<void(const LogRecordView&)> observer);

}  // namespace veltrane::runtime
