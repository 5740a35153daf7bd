#include "drivers/sse_internal.h"
#include "utf8/utf8.h"

namespace ondrix::drivers::types {

bool SseLineReader::payload(std::string_view line, std::string_view& out) {
  constexpr std::string_view PREFIX = "data: ";
  if (done_ || !line.starts_with(PREFIX)) return false;
  line.remove_prefix(PREFIX.size());
  if (!veltrane::utf8::is_valid(line)) {
    lossy_ = veltrane::utf8::to_lossy(line);
    line = lossy_;
  }
  if (line == "[DONE]") {
    done_ = true;
    return false;
  }
  out = line;
  return true;
}

std::vector<std::string> SseLineReader::feed(std::string_view piece) {
  std::vector<std::string> out;
  feed(piece, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

std::vector<std::string> SseLineReader::finish() {
  std::vector<std::string> out;
  finish([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

}  // namespace ondrix::drivers::types
