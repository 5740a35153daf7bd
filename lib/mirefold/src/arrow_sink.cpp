#include "mirefold/arrow_sink.h"

#include <cstdlib>
#include <exception>
#include <limits>
#include <string_view>
#include <thread>

#include "base/no_destructor.h"
#include "quennet/logger.h"
#include "sink_internal.h"

namespace veltrane::mirefold {

std::string SinkIssue::text() const {
  switch (kind) {
    case Kind::ServiceUnreachable:
      return "ServiceUnreachable";
    case Kind::NoSchema:
      return "NoSchema";
    case Kind::TokenInvalid:
      return "TokenInvalid";
    case Kind::BodyTooLarge:
      return "BodyTooLarge";
    case Kind::BadRequest:
      return "BadRequest(" + std::to_string(status) + ")";
    case Kind::Other:
      return "Other";
  }
  return "Other";
}

namespace {
// The words of the exception being handled, for an issue's cause.
std::string failure_text(std::string_view what) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return std::string(what) + " threw: " + e.what();
    } catch (...) {
      return std::string(what) + " threw an exception that is not a std::exception";
    }
  } catch (...) {
    return {};  // no memory for the words: the kind alone
  }
}
}  // namespace

void emit_mirefold_event(const MirefoldLogSinkHook& hook, const MirefoldLogSinkEvent& event) {
  if (!hook || !*hook) return;
  try {
    (*hook)(event);
  } catch (...) {
    // A hook that throws must not take the sink or a logging caller down with it.
  }
}

bool Breaker::record_unreachable() {
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  const bool tripped = failures_ >= threshold_;
  if (tripped) stop();
  return tripped;
}

// ---- exit drain ----------------------------------------------------------------------------

namespace {

struct DrainRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<detail::SinkShared>> sinks;
};

DrainRegistry& drain_registry() {
  static base::NoDestructor<DrainRegistry> registry;  // used while the process exits
  return *registry;
}

// Steady-clock nanoseconds of the drain's deadline; 0 while no drain has begun.
std::atomic<std::int64_t> g_drain_deadline{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void drain_at_exit() { drain_sinks(EXIT_DRAIN_TIMEOUT); }

void register_for_drain(const std::shared_ptr<detail::SinkShared>& shared) {
  // Also at quick_exit: a program that ends that way, so that no destructor runs under its
  // threads, still drains its sinks.
  static const bool registered = [] {
    return std::atexit(drain_at_exit) == 0 && std::at_quick_exit(drain_at_exit) == 0;
  }();
  (void)registered;
  auto& r = drain_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.sinks, [](const auto& w) { return w.expired(); });
  r.sinks.push_back(shared);
}

}  // namespace

void drain_sinks(std::chrono::milliseconds timeout) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::int64_t expected = 0;
  g_drain_deadline.compare_exchange_strong(
      expected,
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  std::vector<std::shared_ptr<detail::SinkShared>> live;
  {
    auto& r = drain_registry();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.sinks)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    s->drain_requested.store(true);
    s->wake();
  }
  // Past the deadline uploads are cancelled and the tasks count what they leave; a short grace
  // lets them finish that count before it is reported.
  const auto counted_by = deadline + EXIT_COUNT_GRACE;
  for (auto& s : live) {
    bool done = false;
    {
      std::unique_lock lock(s->done_mutex);
      done = s->done_cv.wait_until(lock, counted_by, [&] { return s->done; });
    }
    // A task still busy (an upload not yet given up) can no longer send the rows of that upload
    // nor those still queued.
    std::uint64_t dropped = 0;
    {
      std::lock_guard tally(s->tally_mutex);
      dropped = s->exit_dropped.load() + (done ? 0 : s->in_flight + s->queue.size_approx());
    }
    const std::uint64_t reported = s->exit_reported.exchange(dropped);
    if (dropped > reported) {
      detail::note(quennet::Level::Warn,
                   "MireFold sink " + std::string(s->name) + " dropped " +
                       std::to_string(dropped - reported) + " rows at exit",
                   {{"sink", s->name}, {"dropped", dropped - reported}});
    }
  }
}

bool exit_deadline_passed() noexcept {
  const std::int64_t deadline = g_drain_deadline.load(std::memory_order_relaxed);
  return deadline != 0 && steady_ns() >= deadline;
}

// ---- the sink's own log lines ----------------------------------------------------------------

namespace detail {

namespace {

void write_local_line(quennet::Level level, std::string message, quennet::ExtraMap extra) {
  // Console and file only: a line about the sink must never become one of its rows.
  quennet::write_log(SINK_LOG_TAG, level, __FILE__, __LINE__, message, std::move(extra),
                     quennet::LOCAL);
}

std::atomic<NoteWriter> g_note_writer{&write_local_line};

}  // namespace

void set_note_writer(NoteWriter writer) noexcept {
  g_note_writer.store(writer != nullptr ? writer : &write_local_line);
}

void note(quennet::Level level, std::string message, quennet::ExtraMap extra) noexcept {
  try {
    g_note_writer.load()(level, std::move(message), std::move(extra));
  } catch (...) {
    // A line that cannot be built is not worth a row or a crash.
  }
}

}  // namespace detail

// ---- queue, handle, receiver ---------------------------------------------------------------

namespace detail {

constexpr int SPINS_BEFORE_SLEEP = 64;

void SinkShared::wake() noexcept {
  // After the change the task must see (a row, a flag): either the task's last look sees it, or
  // this sees the task asleep and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping.load(std::memory_order_relaxed) && sleeping.exchange(false)) {
    std::lock_guard lock(wake_mutex);
    wake_cv.notify_one();
  }
}

SinkSender::~SinkSender() {
  shared->senders_gone.store(true);
  shared->wake();
}

Receiver::~Receiver() {
  if (shared_) shared_->receiver_gone.store(true);
}

Receiver::Wait Receiver::recv(std::optional<std::chrono::milliseconds> timeout, RowEntry& out) {
  SinkShared& s = *shared_;
  const auto deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (s.drain_requested.load()) return Wait::Drain;
    if (auto row = s.queue.try_pop()) {
      out = std::move(*row);
      return Wait::Row;
    }
    if (s.senders_gone.load()) {
      // Rows pushed just before the last handle went are still taken.
      if (auto row = s.queue.try_pop()) {
        out = std::move(*row);
        return Wait::Row;
      }
      return Wait::Closed;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Wait::Timeout;
    const auto arrived = [&] {
      return s.queue.has_item() || s.drain_requested.load() || s.senders_gone.load();
    };
    // A burst of rows rarely pauses for long: look again for a short while before sleeping, so
    // producers seldom have to wake the task.
    bool seen = false;
    for (int spin = 0; spin < SPINS_BEFORE_SLEEP && !seen; ++spin) {
      std::this_thread::yield();
      seen = arrived();
    }
    if (!seen) s.sleep_until(deadline, arrived);
  }
}

Channel sink_channel(std::size_t capacity, std::uint8_t level_limit,
                     std::shared_ptr<tasks::Runtime> runtime, MirefoldLogSinkHook hook) {
  auto shared = std::make_shared<SinkShared>(capacity, level_limit, std::move(hook));
  auto sender = std::make_shared<SinkSender>(shared);
  return Channel{SinkHandle(std::move(sender), std::move(runtime)), Receiver(shared)};
}

}  // namespace detail

SinkHandle::SinkHandle(std::shared_ptr<detail::SinkSender> sender,
                       std::shared_ptr<tasks::Runtime> runtime)
    : runtime_(std::move(runtime)), sender_(std::move(sender)) {}

void SinkHandle::push(RowEntry row) const noexcept {
  detail::SinkShared& s = *sender_->shared;
  if (s.stopped->load() || row.level > s.level_limit) return;
  if (s.drain_requested.load()) {
    // The process is exiting and the drain has taken what it can send; counted for its line.
    s.exit_dropped.fetch_add(1);
    return;
  }
  if (s.receiver_gone.load()) {
    emit_mirefold_event(s.hook, {.kind = MirefoldLogSinkEvent::Kind::ChannelClosed});
    return;
  }
  if (s.queue.try_push(row)) {
    s.wake();
    return;
  }
  const std::uint64_t dropped = s.queue_dropped.fetch_add(1) + 1;
  emit_mirefold_event(s.hook, {.kind = MirefoldLogSinkEvent::Kind::QueueDropped,
                               .limit = s.queue.capacity(),
                               .dropped = dropped});
}

std::size_t SinkHandle::queued() const noexcept { return sender_->shared->queue.size_approx(); }

std::uint64_t SinkHandle::rows_sent() const noexcept { return sender_->shared->rows_sent.load(); }

bool SinkHandle::active() const noexcept { return !sender_->shared->stopped->load(); }

std::uint64_t SinkHandle::exit_dropped() const noexcept {
  return sender_->shared->exit_dropped.load();
}

std::uint64_t SinkHandle::rows_refused() const noexcept {
  return sender_->shared->rows_refused.load();
}

std::uint64_t SinkHandle::queue_dropped() const noexcept {
  return sender_->shared->queue_dropped.load();
}

// ---- the sink task -------------------------------------------------------------------------

namespace detail {

SinkTask::SinkTask(MirefoldRuntime runtime, Receiver receiver, SchemaSource source,
                   ArrowDispatch dispatch, const ArrowSinkSettings& settings)
    : runtime_(std::move(runtime)),
      receiver_(std::move(receiver)),
      source_(std::move(source)),
      dispatch_(std::move(dispatch)),
      settings_(settings),
      breaker_(receiver_.shared().stopped, settings.unreachable_threshold),
      batch_start_(Clock::now()),
      last_fetch_(Clock::now() - std::chrono::milliseconds(settings.schema_refresh_ms)) {
  // A schema the process holds is known from the first row on; asking a pool thread for it
  // would only send the first rows through the pending list, which drops its oldest when full.
  if (const auto* fixed = source_.target<FixedSchemaSource>(); fixed && fixed->schema) {
    schema_ = fixed->schema;
    fixed_schema_ = true;
  }
}

void SinkTask::run() {
  const auto wait = settings_.flush_interval_ms == 0
                        ? std::nullopt
                        : std::optional(std::chrono::milliseconds(settings_.flush_interval_ms));
  for (;;) {
    if (stopped()) break;
    RowEntry row;
    const Receiver::Wait got = receiver_.recv(wait, row);
    if (got == Receiver::Wait::Drain) {
      finish_at_exit();
      break;
    }
    if (got == Receiver::Wait::Closed) {
      emit({.kind = MirefoldLogSinkEvent::Kind::ChannelClosed});
      flush_batch();
      break;
    }
    const Refresh r = refresh_schema();
    if (stopped()) {
      clear_pending();
      break;
    }
    after_refresh(r);
    if (got == Receiver::Wait::Row) {
      take_row(std::move(row));
    } else {  // the wait timed out
      if (batch_ && batch_->rows() > 0) flush_batch();
      if (schema_) new_batch();
    }
  }
  pending_.clear();
  batch_.reset();
}

void SinkTask::after_refresh(const Refresh& r) {
  if (r.changed) batch_start_ = Clock::now();
  if (r.failed) clear_pending();
  if (schema_ && !pending_.empty()) drain_pending();
}

void SinkTask::take_row(RowEntry row) {
  if (!schema_) {
    // Without a fetch in flight this is the pass that took a failed fetch: the row is dropped.
    if (fetch_) stash_pending(std::move(row));
    return;
  }
  if (!batch_) new_batch();
  push_row(std::move(row));
  flush_if_due();
}

void SinkTask::push_row(RowEntry row) {
  auto pushed = batch_->push(std::move(row));
  if (pushed) return;
  SinkShared& s = receiver_.shared();
  const std::uint64_t refused = s.rows_refused.fetch_add(1) + 1;
  note(quennet::Level::Warn,
       "MireFold sink " + std::string(s.name) + " refused a row: column " + pushed.error() +
           " has no value it can hold",
       {{"sink", s.name}, {"column", pushed.error()}, {"refused", refused}});
}

void SinkTask::flush_if_due() {
  const bool full = batch_->rows() >= settings_.batch_rows;
  const bool old =
      settings_.flush_interval_ms != 0 &&
      Clock::now() - batch_start_ >= std::chrono::milliseconds(settings_.flush_interval_ms);
  if (full || old) {
    flush_batch();
    new_batch();
  }
}

void SinkTask::new_batch() {
  batch_.emplace(schema_);
  batch_start_ = Clock::now();
}

SinkTask::Refresh SinkTask::refresh_schema() {
  if (stopped() || fixed_schema_) return {};
  const auto now = Clock::now();
  const bool due =
      !schema_ || now - last_fetch_ >= std::chrono::milliseconds(settings_.schema_refresh_ms);
  if (due && !fetch_) {
    last_fetch_ = now;
    auto fetch = std::make_shared<Fetch>();
    fetch_ = fetch;
    try {
      runtime_.spawn_blocking([fetch, source = source_] {
        SchemaResult result = std::unexpected(SinkIssue::of(SinkIssue::Kind::Other));
        try {
          result = source();
        } catch (...) {
          // A source that throws counts as a failed fetch.
          result = std::unexpected(SinkIssue::of(SinkIssue::Kind::Other, failure_text("schema")));
        }
        std::lock_guard lock(fetch->mutex);
        fetch->result = std::move(result);
        fetch->finished = true;
      });
    } catch (...) {
      std::lock_guard lock(fetch->mutex);
      fetch->result = std::unexpected(SinkIssue::of(SinkIssue::Kind::Other, failure_text("start")));
      fetch->finished = true;  // could not be started: taken as Other
    }
  }
  if (!fetch_) return {};
  SchemaResult result = std::unexpected(SinkIssue::of(SinkIssue::Kind::Other));
  {
    std::lock_guard lock(fetch_->mutex);
    if (!fetch_->finished) return {};
    result = std::move(fetch_->result);
  }
  fetch_.reset();
  if (!result) {
    const SinkIssue issue = result.error();
    emit({.kind = MirefoldLogSinkEvent::Kind::SchemaUnavailable, .issue = issue});
    record_issue(issue);
    return {.changed = false, .failed = true};
  }
  breaker_.reset();
  arrow::SchemaPtr fresh = std::move(*result);
  if (!fresh) return {.changed = false, .failed = true};
  if (schema_ && schema_->equals(*fresh)) return {};
  if (batch_ && batch_->rows() > 0) flush_batch();
  schema_ = std::move(fresh);
  batch_.emplace(schema_);
  return {.changed = true, .failed = false};
}

// How any failed fetch or upload acts on the breaker. BodyTooLarge and Other change nothing.
void SinkTask::record_issue(const SinkIssue& issue) {
  switch (issue.kind) {
    case SinkIssue::Kind::ServiceUnreachable:
      if (breaker_.record_unreachable()) {
        emit({.kind = MirefoldLogSinkEvent::Kind::SinkStopped, .issue = issue});
      }
      return;
    case SinkIssue::Kind::NoSchema:
    case SinkIssue::Kind::TokenInvalid:
    case SinkIssue::Kind::BadRequest:
      breaker_.stop();
      emit({.kind = MirefoldLogSinkEvent::Kind::SinkStopped, .issue = issue});
      return;
    case SinkIssue::Kind::BodyTooLarge:
    case SinkIssue::Kind::Other:
      return;
  }
}

namespace {

DispatchResult call_dispatch(const ArrowDispatch& dispatch, std::span<const std::uint8_t> bytes) {
  try {
    return dispatch(bytes);
  } catch (...) {
    return std::unexpected(SinkIssue::of(SinkIssue::Kind::Other, failure_text("dispatch")));
  }
}

}  // namespace

void SinkTask::flush_batch() {
  if (!batch_ || batch_->rows() == 0) return;
  SinkShared& s = receiver_.shared();
  const std::uint64_t rows = batch_->rows();
  {
    // A drain that finds the task stuck in an upload counts these rows as lost.
    std::lock_guard lock(s.tally_mutex);
    s.in_flight = rows;
  }
  const bool sent = send_batch();
  std::lock_guard lock(s.tally_mutex);
  s.in_flight = 0;
  // Rows an exit drain could not get accepted are counted for the line the drain writes.
  if (!sent && draining()) s.exit_dropped.fetch_add(rows);
}

bool SinkTask::send_batch() {
  // A stopped sink sends nothing more, also from a pending list that was being drained.
  if (stopped()) {
    batch_.reset();
    return false;
  }
  auto record_batch = batch_->finish();
  if (!record_batch) {
    emit({.kind = MirefoldLogSinkEvent::Kind::EncodeFailed});
    return false;
  }
  auto bytes = write_ipc(batch_->schema(), **record_batch);
  if (!bytes) {
    emit({.kind = MirefoldLogSinkEvent::Kind::EncodeFailed});
    return false;
  }
  const auto rows = static_cast<std::uint64_t>((*record_batch)->num_rows());
  DispatchResult sent = call_dispatch(dispatch_, *bytes);
  if (sent) {
    breaker_.reset();
    receiver_.shared().rows_sent.fetch_add(rows);
    return true;
  }
  emit({.kind = MirefoldLogSinkEvent::Kind::DispatchFailed, .issue = sent.error(), .retry = false});
  if (sent.error().kind != SinkIssue::Kind::Other) {
    record_issue(sent.error());
    return false;
  }
  if (settings_.retry_delay_ms == 0 || stopped() || draining()) return false;
  // The same sleep as the wait for rows, so an exit drain cuts the delay short.
  receiver_.shared().sleep_until(Clock::now() + std::chrono::milliseconds(settings_.retry_delay_ms),
                                 [&] { return draining(); });
  if (draining()) return false;
  sent = call_dispatch(dispatch_, *bytes);
  if (sent) {
    breaker_.reset();
    receiver_.shared().rows_sent.fetch_add(rows);
    return true;
  }
  emit({.kind = MirefoldLogSinkEvent::Kind::DispatchFailed, .issue = sent.error(), .retry = true});
  record_issue(sent.error());
  return false;
}

void SinkTask::drain_pending() {
  while (!pending_.empty()) {
    RowEntry row = std::move(pending_.front());
    pending_.pop_front();
    if (!batch_) new_batch();
    push_row(std::move(row));
    if (batch_->rows() >= settings_.batch_rows) {
      flush_batch();
      new_batch();
    }
  }
}

void SinkTask::stash_pending(RowEntry row) {
  if (pending_.size() >= settings_.queue_capacity) {
    pending_.pop_front();
    if (pending_dropped_ < std::numeric_limits<std::uint64_t>::max()) ++pending_dropped_;
    emit({.kind = MirefoldLogSinkEvent::Kind::PendingDropped,
          .limit = settings_.queue_capacity,
          .dropped = pending_dropped_});
  }
  pending_.push_back(std::move(row));
}

void SinkTask::clear_pending() {
  if (pending_.empty()) return;
  const std::uint64_t n = pending_.size();
  pending_.clear();
  pending_dropped_ = n > std::numeric_limits<std::uint64_t>::max() - pending_dropped_
                         ? std::numeric_limits<std::uint64_t>::max()
                         : pending_dropped_ + n;
  emit({.kind = MirefoldLogSinkEvent::Kind::PendingDropped,
        .limit = settings_.queue_capacity,
        .dropped = pending_dropped_});
}

// At process exit: take the schema if its fetch is still running, then send everything the
// sink holds in full batches, giving up at the drain's deadline. Nothing is resent. Every row
// left behind is counted for the drain's line.
void SinkTask::finish_at_exit() {
  while (!schema_ && fetch_ && !exit_deadline_passed()) {
    after_refresh(refresh_schema());
    if (!schema_ && fetch_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (schema_ && !stopped()) {
    drain_pending();
    while (!exit_deadline_passed()) {
      auto row = receiver_.try_recv();
      if (!row) break;
      if (!batch_) new_batch();
      push_row(std::move(*row));
      if (batch_->rows() >= settings_.batch_rows) {
        flush_batch();
        new_batch();
      }
    }
    if (!exit_deadline_passed()) flush_batch();
  }
  std::uint64_t left = pending_.size() + (batch_ ? batch_->rows() : 0);
  std::lock_guard lock(receiver_.shared().tally_mutex);
  while (receiver_.try_recv()) ++left;
  pending_.clear();
  batch_.reset();
  if (left > 0) receiver_.shared().exit_dropped.fetch_add(left);
}

}  // namespace detail

// ---- starting sinks ------------------------------------------------------------------------

namespace {

detail::Channel open_channel(const MirefoldRuntime& runtime, const ArrowSinkSettings& settings) {
  return detail::sink_channel(std::max<std::size_t>(1, settings.queue_capacity),
                              settings.level_limit, runtime.owned(), settings.hook);
}

void spawn_task(MirefoldRuntime runtime, detail::Receiver receiver, SchemaSource source,
                ArrowDispatch dispatch, const ArrowSinkSettings& settings) {
  std::shared_ptr<detail::SinkShared> shared = receiver.shared_ptr();
  shared->name = settings.name != nullptr ? settings.name : "";
  register_for_drain(shared);
  // The task borrows the runtime: a share released on the runtime's own thread would deadlock.
  auto task = std::make_shared<detail::SinkTask>(runtime.borrowed(), std::move(receiver),
                                                 std::move(source), std::move(dispatch), settings);
  auto body = [task, shared] {
    task->run();
    std::lock_guard lock(shared->done_mutex);
    shared->done = true;
    shared->done_cv.notify_all();
  };
  try {
    runtime.spawn_blocking(std::move(body));
  } catch (...) {
    // No thread for the task: the receiver goes with it, so pushes report a closed channel.
    task.reset();
  }
}

// The logging library's view of the log sink.
class LogSinkAdapter final : public quennet::ingest::LogRowSink {
 public:
  explicit LogSinkAdapter(SinkHandle handle) : handle_(std::move(handle)) {}
  void push(RowEntry row) noexcept override { handle_.push(std::move(row)); }
  bool stopped() const noexcept override { return !handle_.active(); }

 private:
  SinkHandle handle_;
};

// LOG_SINK: made once in a holder that is never destroyed, so the handle outlives every record
// logged at exit; readers find it through the pointer without taking the start's lock.
std::atomic<const SinkHandle*> g_log_sink{nullptr};
std::optional<SinkHandle>& log_sink_slot() {
  static base::NoDestructor<std::optional<SinkHandle>> slot;
  return *slot;
}

}  // namespace

SinkHandle start_sink(MirefoldRuntime runtime, SchemaSource schema_source, ArrowDispatch dispatch,
                      const ArrowSinkSettings& settings) {
  detail::Channel channel = open_channel(runtime, settings);
  SinkHandle handle = channel.handle;
  spawn_task(std::move(runtime), std::move(channel.receiver), std::move(schema_source),
             std::move(dispatch), settings);
  return handle;
}

bool start_arrow_sink(MirefoldRuntime runtime, SchemaSource schema_source, ArrowDispatch dispatch,
                      const ArrowSinkSettings& settings) {
  static std::mutex start_mutex;
  std::lock_guard lock(start_mutex);
  if (g_log_sink.load() != nullptr) return false;
  detail::Channel channel = open_channel(runtime, settings);
  if (!quennet::ingest::install_log_sink(std::make_shared<LogSinkAdapter>(channel.handle))) {
    return false;  // another log sink was installed directly with the logging library
  }
  g_log_sink.store(&log_sink_slot().emplace(channel.handle));
  spawn_task(std::move(runtime), std::move(channel.receiver), std::move(schema_source),
             std::move(dispatch), settings);
  return true;
}

bool enabled() noexcept { return quennet::ingest::enabled(); }

std::optional<SinkHandle> detail::log_sink_handle() {
  const SinkHandle* handle = g_log_sink.load();
  if (handle == nullptr) return std::nullopt;
  return *handle;
}

}  // namespace veltrane::mirefold
