/*
 * Filters complete lines into payloads and manages the buffer for a line split across pieces. The
 * vector forms of feed and finish run the callback templates and copy each payload, since its view
 * may point into storage that is reused.
 */
#include <algorithm>

#include "drivers/sse_internal.h"
#include "utf8/utf8.h"

namespace ondrix::drivers::types {

bool SseLineReader::payload(std::string_view line, std::string_view& out) {
  constexpr std::string_view PREFIX = "data: ";
  if (done_ || !line.starts_with(PREFIX)) return false;
  line.remove_prefix(PREFIX.size());
  if (!veltrane::utf8::is_valid(line)) {
    // Kept in a member because the view handed out must outlive this function.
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

bool SseLineReader::hold(std::string_view part) {
  if (buffer_.size() + part.size() > max_line_) {
    too_long_ = true;
    buffer_ = std::string();
    return false;
  }
  const std::size_t need = buffer_.size() + part.size();
  // Doubling keeps many small appends linear, and the cap bounds it: at capacity 60, need 70 and
  // cap 100, it asks for 100, not 120.
  if (need > buffer_.capacity())
    buffer_.reserve(std::min(std::max(need, buffer_.capacity() * 2), max_line_));
  buffer_.append(part);
  return true;
}

void SseLineReader::release_buffer() {
  // A long line's room is given back; the usual few hundred bytes are kept for the next line.
  constexpr std::size_t KEEP = 64u << 10;
  if (buffer_.capacity() > KEEP)
    buffer_ = std::string();
  else
    buffer_.clear();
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
