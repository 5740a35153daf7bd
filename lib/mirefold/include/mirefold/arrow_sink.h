// An Arrow sink: loosely typed rows from any thread, gathered into record batches on a table's
// schema by one consumer task and handed, encoded as Arrow IPC streams, to a dispatch callback.
//
// Producer contract: push never waits and takes no lock. The row queue is bounded at the
// settings' queue_capacity; a full queue refuses the row (counted, QueueDropped to the hook).
// A stopped sink drops rows silently and stays stopped for the life of the process. Rows that
// wait for a schema sit in a pending list of at most queue_capacity rows (oldest dropped,
// PendingDropped). So a sink holds at most 2 x queue_capacity rows plus one batch and one body.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "arrow/type.h"
#include "mirefold/runtime.h"
#include "quennet/ingest.h"

namespace veltrane::mirefold {

// One queued row: `columns` first, then `maps` in order (the first value for a column wins), and
// a level that the handle's level limit filters.
using RowEntry = quennet::ingest::RowEntry;

// The outcome class of a schema fetch or an upload. Order is the discriminant.
struct SinkIssue {
  enum class Kind : std::uint8_t {
    ServiceUnreachable,
    NoSchema,
    TokenInvalid,
    BodyTooLarge,
    BadRequest,
    Other,
  };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // BadRequest only
  // What the transport, the reply's decoding or a failing callback said, for the log; empty
  // when the kind says all. Not part of the outcome: issues of one kind and status are equal.
  std::string cause;

  static SinkIssue of(Kind kind, std::string cause = {}) {
    return SinkIssue{kind, 0, std::move(cause)};
  }
  static SinkIssue bad_request(std::uint16_t status, std::string cause = {}) {
    return SinkIssue{Kind::BadRequest, status, std::move(cause)};
  }
  // The variant name, with the status in parentheses for BadRequest: "BadRequest(400)".
  std::string text() const;
  bool operator==(const SinkIssue& other) const {
    return kind == other.kind && status == other.status;
  }
};

using SchemaResult = std::expected<arrow::SchemaPtr, SinkIssue>;
using DispatchResult = std::expected<void, SinkIssue>;
// Both callbacks may block (they run on the sink's runtime) and are called from any thread.
using SchemaSource = std::function<SchemaResult()>;
// The bytes stay alive until the call returns; a resend passes the same bytes again.
using ArrowDispatch = std::function<DispatchResult(std::span<const std::uint8_t>)>;

// A schema source over a schema the process already holds. A sink given one takes the schema at
// start instead of fetching it, so no row ever waits in the pending list for it.
struct FixedSchemaSource {
  arrow::SchemaPtr schema;
  SchemaResult operator()() const { return schema; }
};

struct MirefoldLogSinkEvent {
  enum class Kind : std::uint8_t {
    SchemaUnavailable,
    DispatchFailed,
    SinkStopped,
    EncodeFailed,
    QueueDropped,
    PendingDropped,
    ChannelClosed,
  };
  Kind kind;
  SinkIssue issue{};          // SchemaUnavailable, DispatchFailed, SinkStopped
  bool retry = false;         // DispatchFailed: the failed upload was the resend
  std::uint64_t limit = 0;    // QueueDropped (queue_limit), PendingDropped (pending_limit)
  std::uint64_t dropped = 0;  // QueueDropped, PendingDropped: cumulative total
};

// Called synchronously on the thread that raises the event, possibly from several at once.
using MirefoldLogSinkHook = std::shared_ptr<const std::function<void(const MirefoldLogSinkEvent&)>>;

void emit_mirefold_event(const MirefoldLogSinkHook& hook, const MirefoldLogSinkEvent& event);

struct ArrowSinkSettings {
  const char* name = "";
  std::size_t queue_capacity = 4096;  // at least 1
  std::size_t batch_rows = 512;
  std::uint64_t flush_interval_ms = 1000;  // 0 turns the wait limit and the age flush off
  std::uint64_t schema_refresh_ms = 300000;
  std::uint64_t retry_delay_ms = 500;  // 0: no resend
  MirefoldLogSinkHook hook;
  std::uint32_t unreachable_threshold = 3;
  std::uint8_t level_limit = 3;
};

namespace detail {
struct SinkShared;
struct SinkSender;
}  // namespace detail

// The producer side; copies share everything. The sink's queue closes once every handle is gone.
class SinkHandle {
 public:
  void push(RowEntry row) const noexcept;
  // True while the stop flag is clear.
  bool active() const noexcept;
  std::uint64_t queue_dropped() const noexcept;
  // Rows waiting in the queue right now (a snapshot; for tests and load probes).
  std::size_t queued() const noexcept;
  // Rows in uploads the endpoint accepted, since the sink started.
  std::uint64_t rows_sent() const noexcept;
  // Rows dropped alone because they could not be encoded on the table's schema.
  std::uint64_t rows_refused() const noexcept;
  // Rows the exit drain could not send, and rows pushed once it had begun.
  std::uint64_t exit_dropped() const noexcept;

  SinkHandle(std::shared_ptr<detail::SinkSender> sender, std::shared_ptr<tasks::Runtime> runtime);

 private:
  // Declared first so it is released last: the runtime's end waits for the task, which ends
  // only once the last sender is gone.
  std::shared_ptr<tasks::Runtime> runtime_;
  std::shared_ptr<detail::SinkSender> sender_;
};

// The circuit breaker of one sink task.
class Breaker {
 public:
  Breaker(std::shared_ptr<std::atomic<bool>> stopped, std::uint32_t threshold)
      : stopped_(std::move(stopped)), threshold_(threshold) {}
  // One more consecutive ServiceUnreachable; true (and the flag set) once the threshold is met.
  bool record_unreachable();
  void stop() { stopped_->store(true); }
  bool active() const { return !stopped_->load(); }
  void reset() { failures_ = 0; }
  std::uint32_t failures() const { return failures_; }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::uint32_t threshold_;
  std::uint32_t failures_ = 0;
};

// Starts a sink task on the runtime and returns its handle. Rows pushed before the task first
// runs wait in the queue.
SinkHandle start_sink(MirefoldRuntime runtime, SchemaSource schema_source, ArrowDispatch dispatch,
                      const ArrowSinkSettings& settings);

// Starts the process-wide log sink once: the first successful call installs it as the logging
// library's sink and returns true; every later call releases its arguments and returns false.
bool start_arrow_sink(MirefoldRuntime runtime, SchemaSource schema_source, ArrowDispatch dispatch,
                      const ArrowSinkSettings& settings);

// True once the log sink is installed, also after it stopped.
bool enabled() noexcept;

namespace detail {
// A copy of the log sink's handle once it is installed, for load probes and tests; callers of
// the library push through the logging library instead.
std::optional<SinkHandle> log_sink_handle();
}  // namespace detail

// At normal process exit every running sink sends what it holds, all within this bound.
inline constexpr std::chrono::milliseconds EXIT_DRAIN_TIMEOUT{1000};
// How long past that bound the drain waits for the sinks to count what they could not send.
inline constexpr std::chrono::milliseconds EXIT_COUNT_GRACE{250};
// Runs the exit drain now (also registered with atexit by the first sink); later rows are
// dropped. Each sink that lost rows to it gets one line, to the console and file only, with
// their number. For tests and for callers that end the process another way.
void drain_sinks(std::chrono::milliseconds timeout) noexcept;
// True once the exit drain began; uploads give up when its deadline has passed.
bool exit_deadline_passed() noexcept;

}  // namespace veltrane::mirefold
