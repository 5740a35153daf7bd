// The sink's queue, its shared state and its consumer task, for the sink's own tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mirefold/arrow_sink.h"
#include "mirefold/entry_batch.h"
#include "quennet/logger.h"
#include "tasks/bounded_queue.h"

namespace veltrane::mirefold::detail {

// The subsystem tag of the lines the sinks write about themselves.
inline constexpr std::string_view SINK_LOG_TAG = "MRF";

// Where those lines go: the console and file writers (never a sink); tests watch them here.
using NoteWriter = void (*)(quennet::Level, std::string, quennet::ExtraMap);
void set_note_writer(NoteWriter writer) noexcept;  // null restores the writers
void note(quennet::Level level, std::string message, quennet::ExtraMap extra) noexcept;

using tasks::BoundedQueue;

// Everything producers and the task share.
struct SinkShared {
  SinkShared(std::size_t capacity, std::uint8_t level_limit, MirefoldLogSinkHook hook)
      : queue(capacity), level_limit(level_limit), hook(std::move(hook)) {}

  BoundedQueue<RowEntry> queue;
  const std::uint8_t level_limit;
  const MirefoldLogSinkHook hook;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> queue_dropped{0};
  std::atomic<std::uint64_t> rows_sent{0};
  std::atomic<std::uint64_t> rows_refused{0};
  // Rows lost to the exit drain (left unsent, or pushed once it began), and how many of them its
  // line has reported so far.
  std::atomic<std::uint64_t> exit_dropped{0};
  std::atomic<std::uint64_t> exit_reported{0};
  // Rows of the upload in progress. The task moves rows between the queue, an upload and
  // `exit_dropped` under this lock, so the drain's count never sees a row twice or not at all.
  std::mutex tally_mutex;
  std::uint64_t in_flight = 0;
  const char* name = "";  // the settings' label, for the sink's own lines
  std::atomic<bool> receiver_gone{false};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> drain_requested{false};

  // Wakes the task. A producer pays for the lock and the notify only while the task sleeps, so a
  // steady stream of rows costs producers one fence each. (std::atomic::wait would do without
  // the lock, but it has no time-out, and every wait of the task has one.)
  void wake() noexcept;
  // Sleeps until `ready()` holds or `deadline` passes (none: until it holds); a wake() between
  // the last look at the task's state and the sleep is never lost.
  template <typename Ready>
  void sleep_until(std::optional<std::chrono::steady_clock::time_point> deadline, Ready ready) {
    std::unique_lock lock(wake_mutex);
    while (!ready()) {
      sleeping.store(true);
      std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in wake()
      if (ready()) break;
      if (!deadline) {
        wake_cv.wait(lock);
      } else if (wake_cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    sleeping.store(false);
  }
  std::atomic<bool> sleeping{false};
  std::mutex wake_mutex;
  std::condition_variable wake_cv;

  // Set when the task has ended; the exit drain waits for it.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

struct SinkSender {
  explicit SinkSender(std::shared_ptr<SinkShared> s) : shared(std::move(s)) {}
  ~SinkSender();
  std::shared_ptr<SinkShared> shared;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<SinkShared> s) : shared_(std::move(s)) {}
  Receiver(Receiver&&) = default;
  ~Receiver();

  enum class Wait { Row, Timeout, Closed, Drain };
  // Waits for the next row (at most `timeout` when given).
  Wait recv(std::optional<std::chrono::milliseconds> timeout, RowEntry& out);
  std::optional<RowEntry> try_recv() { return shared_->queue.try_pop(); }
  SinkShared& shared() { return *shared_; }
  const SinkShared& shared() const { return *shared_; }
  std::shared_ptr<SinkShared> shared_ptr() const { return shared_; }

 private:
  std::shared_ptr<SinkShared> shared_;
};

struct Channel {
  SinkHandle handle;
  Receiver receiver;
};

Channel sink_channel(std::size_t capacity, std::uint8_t level_limit,
                     std::shared_ptr<tasks::Runtime> runtime, MirefoldLogSinkHook hook);

// The consumer task of one sink. run() returns when the sink stopped or its queue closed.
class SinkTask {
 public:
  SinkTask(MirefoldRuntime runtime, Receiver receiver, SchemaSource source, ArrowDispatch dispatch,
           const ArrowSinkSettings& settings);
  void run();
  std::uint64_t pending_dropped() const { return pending_dropped_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Fetch {
    std::mutex mutex;
    bool finished = false;
    SchemaResult result = std::unexpected(SinkIssue::of(SinkIssue::Kind::Other));
  };
  struct Refresh {
    bool changed = false;
    bool failed = false;
  };

  bool stopped() const { return !breaker_.active(); }
  Refresh refresh_schema();
  void after_refresh(const Refresh& r);
  void take_row(RowEntry row);
  // Into the current batch; a row the batch refuses is counted and noted, the rest go on.
  void push_row(RowEntry row);
  void flush_batch();
  // True when the endpoint accepted the current batch; the batch is spent either way.
  bool send_batch();
  bool draining() const { return receiver_.shared().drain_requested.load(); }
  void flush_if_due();
  void new_batch();
  void drain_pending();
  void stash_pending(RowEntry row);
  void clear_pending();
  void record_issue(const SinkIssue& issue);
  void finish_at_exit();
  void emit(const MirefoldLogSinkEvent& e) const { emit_mirefold_event(settings_.hook, e); }

  MirefoldRuntime runtime_;
  Receiver receiver_;
  SchemaSource source_;
  ArrowDispatch dispatch_;
  ArrowSinkSettings settings_;
  Breaker breaker_;
  arrow::SchemaPtr schema_;
  bool fixed_schema_ = false;  // taken from a FixedSchemaSource at start; never fetched
  std::optional<EntryBatch> batch_;
  Clock::time_point batch_start_;
  Clock::time_point last_fetch_;
  std::shared_ptr<Fetch> fetch_;
  std::deque<RowEntry> pending_;
  std::uint64_t pending_dropped_ = 0;
};

}  // namespace veltrane::mirefold::detail
