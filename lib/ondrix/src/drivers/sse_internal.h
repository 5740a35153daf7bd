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
//
// A line longer than the cap (its bytes before the LF) ends the reading: nothing more is yielded
// and too_long() turns true, so that a peer cannot make a stream hold more than one line of that
// size. The line's bytes are held once, in a buffer that never grows past the cap.
class SseLineReader {
 public:
  // Well below the body limit of a provider reply (64 MiB): an event is a few words of text.
  static constexpr std::size_t MAX_LINE_BYTES = 8u << 20;

  explicit SseLineReader(std::size_t max_line_bytes = MAX_LINE_BYTES) : max_line_(max_line_bytes) {}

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
  // A line was longer than the cap; the reading stopped there.
  bool too_long() const { return too_long_; }
  std::size_t max_line_bytes() const { return max_line_; }
  // Bytes held for a line that has not ended yet.
  std::size_t pending() const { return buffer_.size(); }

 private:
  // The payload of a complete line (CR already dropped), or false when the line yields nothing.
  bool payload(std::string_view line, std::string_view& out);
  // Adds part of an unfinished line to the buffer; false (and the reading ends) past the cap.
  bool hold(std::string_view part);
  void release_buffer();
  std::size_t max_line_;
  std::string buffer_;
  std::string lossy_;  // the replaced form of a payload with invalid UTF-8
  bool done_ = false;
  bool too_long_ = false;
};

template <class F>
void SseLineReader::feed(std::string_view piece, F&& on_payload) {
  std::string_view out;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (payload(line, out)) on_payload(out);
  };
  while (!piece.empty() && !too_long_) {
    auto nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (!done_) hold(piece);  // after the end marker nothing more can count
      return;
    }
    if (buffer_.empty()) {
      // A line within one piece is read in place; only its length is checked.
      if (!done_ && nl > max_line_) {
        too_long_ = true;
        return;
      }
      take(piece.substr(0, nl));
    } else {
      if (!hold(piece.substr(0, nl))) return;
      take(buffer_);
      release_buffer();
    }
    piece.remove_prefix(nl + 1);
  }
}

template <class F>
void SseLineReader::finish(F&& on_payload) {
  if (buffer_.empty() || too_long_) return;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  std::string_view out;
  if (payload(rest, out)) on_payload(out);
}

}  // namespace ondrix::drivers::types
