// The server-sent-events reader of the streaming drivers. It depends on nothing of the pipeline,
// so the fuzz target and the benchmark build it on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix::drivers::types {

// Splits a server-sent-events body into the payloads of its "data: " lines: lines end at LF
// (one CR before it dropped), invalid UTF-8 is replaced with U+FFFD, "[DONE]" ends the
// payloads of the body. Work is linear in the bytes fed, however the body is cut into pieces.
class SseLineReader {
 public:
  // Feeds one received piece and hands each payload it completes to `on_payload`, in order.
  // The view is valid only during the call.
  template <class F>
  void feed(std::string_view piece, F&& on_payload);
  // The body ended: a non-empty unfinished line counts as a last line.
  template <class F>
  void finish(F&& on_payload);

  std::vector<std::string> feed(std::string_view piece);
  std::vector<std::string> finish();
  bool done() const { return done_; }
  // Bytes held for a line that has not ended yet.
  std::size_t pending() const { return buffer_.size(); }

 private:
  // The payload of a complete line (CR already dropped), or false when the line yields nothing.
  bool payload(std::string_view line, std::string_view& out);
  std::string buffer_;
  std::string lossy_;  // the replaced form of a payload with invalid UTF-8
  bool done_ = false;
};

template <class F>
void SseLineReader::feed(std::string_view piece, F&& on_payload) {
  std::string_view out;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (payload(line, out)) on_payload(out);
  };
  while (!piece.empty()) {
    auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (!done_) buffer_.append(piece);  // after the end marker nothing more can count
      return;
    }
    if (buffer_.empty()) {
      take(piece.substr(0, nl));
    } else {
      buffer_.append(piece.substr(0, nl));
      take(buffer_);
      buffer_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
}

template <class F>
void SseLineReader::finish(F&& on_payload) {
  if (buffer_.empty()) return;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  std::string_view out;
  if (payload(rest, out)) on_payload(out);
}

}  // namespace ondrix::drivers::types
