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
#include <string_view>
#include <vector>

#include "mirefold/arrow_sink.h"
#include "ondrix/activity.h"
#include "quennet/block_pool.h"

namespace ondrix::activity {

using veltrane::mirefold::RowEntry;
using veltrane::mirefold::SinkHandle;

// x rounded to the nearest integer, halves away from zero, saturating; NaN gives 0.
std::int64_t saturating_round(double x);
// Float seconds as integer microseconds, the same rounding.
inline std::int64_t micros(double seconds) { return saturating_round(seconds * 1000000.0); }

// A record's metadata as compact JSON text, with the places in it of every array and object at
// its top level and inside its two parameter objects: the row carries those values as their
// text instead of building them again.
struct MetadataText {
  struct Span {
    const void* value = nullptr;  // the value's node in what the text was written from
    std::size_t begin = 0, end = 0;
    bool exact = true;  // the text reads back as the value itself
  };
  quennet::ingest::PooledText json;  // goes on to the upload worker
  std::vector<Span> spans;
  std::size_t row_bytes = 0;  // about what the row's fields take, for sizing it once
  const Span* find(const void* value) const;
};
MetadataText write_metadata(const Json& metadata);

// What the row reads of a record's metadata, whatever holds it: the JSON tree, or the objects a
// binding writes the text from without building the tree. A node is one value in it.
class MetadataSource {
 public:
  using Node = const void*;
  enum class Kind : std::uint8_t { Null, Scalar, Array, Object };
  virtual ~MetadataSource() = default;
  virtual Node root() const = 0;
  // The member `key` of an object node of the top level or of its two parameter objects;
  // nullptr when absent.
  virtual Node member(Node object, std::string_view key) const = 0;
  // Calls each(context, key, value) for every member of such an object, in byte order of keys.
  using EachMember = void (*)(void* context, std::string_view key, Node value);
  virtual void members(Node object, EachMember each, void* context) const = 0;
  virtual Kind kind(Node v) const = 0;
  // Adds a scalar as the row field of its type.
  virtual void add_scalar(quennet::ingest::FlatRow& row, std::string_view column, Node v) const = 0;
  // The value as a JSON tree, for the rare values the row cannot take as text.
  virtual Json to_json(Node v) const = 0;
  // Where an array's or object's text lies in the metadata's text, when the source knows it and
  // the text reads back as the value (a parameter object's text stands for it in any case): the
  // row then need not search the text's spans.
  virtual bool text_range(Node, std::size_t&, std::size_t&) const { return false; }
};

class JsonSource final : public MetadataSource {
 public:
  explicit JsonSource(const Json& metadata) : root_(metadata) {}
  Node root() const override { return &root_; }
  Node member(Node object, std::string_view key) const override;
  void members(Node object, EachMember each, void* context) const override;
  Kind kind(Node v) const override;
  void add_scalar(quennet::ingest::FlatRow& row, std::string_view column, Node v) const override;
  Json to_json(Node v) const override { return *static_cast<const Json*>(v); }

 private:
  const Json& root_;
};

// The row of `a`, its metadata read from `metadata` (`a`'s own is not read) and `text`, the
// text written from it. The row holds copies: the metadata can be freed where it was made.
RowEntry activity_row(const AgentActivity& a, const MetadataSource* metadata,
                      const MetadataText* text);
RowEntry activity_row(const AgentActivity& a);

// Rows made while the stream is not running, oldest dropped first when full.
class PendingRows {
 public:
  static constexpr std::size_t CAPACITY = 2048;
  explicit PendingRows(std::size_t capacity = CAPACITY) : capacity_(capacity) {}
  void append(RowEntry row);
  // Pushes every waiting row into the stream, oldest first.
  void drain(const SinkHandle& handle);
  std::deque<RowEntry> take();  // for tests
  // In a forked child, whose rows are the parent's: they are left as the fork copied them, and
  // the list is made anew at the child's first use, since a fork handler may not allocate.
  void forget_after_fork() noexcept;

 private:
  bool fresh_rows() noexcept;  // with mu_ held; false when no list can be made

  std::mutex mu_;
  std::deque<RowEntry> rows_;
  bool rows_inherited_ = false;
  std::size_t capacity_;
  // Set while rows wait, so that every submit to a running stream need not take the lock to
  // find the list empty.
  std::atomic<bool> waiting_{false};
};

PendingRows& pending_rows();

// The running stream's handle, or nothing while it is not running (then a start may be tried,
// at most once per 10 s and never two at once).
// The handle lives for the rest of the process once the stream runs; no copy of it is needed.
const SinkHandle* activity_stream_handle();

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
