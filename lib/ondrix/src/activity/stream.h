// Every activity as one row of `agent.activities`, and the stream that carries the rows: an Arrow
// sink started lazily on its own thread once the ingestion token is set, with a bounded list of
// rows that wait until then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "mirefold/arrow_sink.h"
#include "ondrix/activity.h"

namespace ondrix::activity {

using veltrane::mirefold::RowEntry;
using veltrane::mirefold::SinkHandle;

// x rounded to the nearest integer, halves away from zero, saturating; NaN gives 0.
std::int64_t saturating_round(double x);
// Float seconds as integer microseconds, the same rounding.
inline std::int64_t micros(double seconds) { return saturating_round(seconds * 1000000.0); }

RowEntry activity_row(const AgentActivity& a);

// A record's metadata as compact JSON text, with the spans of its two parameter objects, whose
// whole values are row columns beside their own members.
struct MetadataText {
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  std::string json;
  std::optional<Span> prompt_params, system_prompt_params;
};
MetadataText write_metadata(const Json& metadata);

// The row, taking its metadata values out of `metadata` (left hollow) instead of copying them;
// `a`'s own metadata is not read. `text` is write_metadata of `metadata` before it was taken.
RowEntry activity_row_taking(const AgentActivity& a, Json* metadata, const MetadataText* text);

// Rows made while the stream is not running, oldest dropped first when full.
class PendingRows {
 public:
  static constexpr std::size_t CAPACITY = 2048;
  explicit PendingRows(std::size_t capacity = CAPACITY) : capacity_(capacity) {}
  void append(RowEntry row);
  // Pushes every waiting row into the stream, oldest first.
  void drain(const SinkHandle& handle);
  std::deque<RowEntry> take();  // for tests

 private:
  std::mutex mu_;
  std::deque<RowEntry> rows_;
  std::size_t capacity_;
  // Set while rows wait, so that every submit to a running stream need not take the lock to
  // find the list empty.
  std::atomic<bool> waiting_{false};
};

PendingRows& pending_rows();

// The running stream's handle, or nothing while it is not running (then a start may be tried,
// at most once per 10 s and never two at once).
std::optional<SinkHandle> activity_stream_handle();

// A start may be tried at `now_ms`: not before the gate's next time and only when no start runs.
// On true the caller owns the start and must call finish() when it ends.
class StartGate {
 public:
  static constexpr std::uint64_t RETRY_MS = 10000;
  bool try_begin(std::uint64_t now_ms);
  void finish();

 private:
  std::atomic<std::uint64_t> next_ms_{0};
  std::atomic<bool> starting_{false};
};

}  // namespace ondrix::activity
