#include "activity/sink.h"

#include <atomic>
#include <boost/lockfree/stack.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "activity/stream.h"
#include "base/no_destructor.h"
#include "log_internal.h"
#include "ondrix/inference.h"
#include "settings/settings.h"
#include "tasks/bounded_queue.h"
#include "tasks/fork.h"
#include "utf8/controls.h"

namespace ondrix::activity {

struct UploadSink::State {
  explicit State(SinkConfig c) : config(std::move(c)) {}

  SinkConfig config;
  TokenCell jwt;
  // Records travel as owned pointers, so that a submit moves no more than one into the ring.
  veltrane::tasks::BoundedQueue<QueuedActivity*> queue{CAPACITY};
  // Record objects the worker has emptied, kept for later submits to fill: one made on the
  // submitting thread and freed on the worker would go back through the heap's shared lists
  // (and, once a burst has passed, to the system), and the next submit would pay for a fresh one.
  // At most as many as the queue holds are kept.
  boost::lockfree::stack<QueuedActivity*, boost::lockfree::capacity<CAPACITY>> spare;

  std::unique_ptr<QueuedActivity> fresh(AgentActivity activity) {
    QueuedActivity* p = nullptr;
    if (!spare.pop(p))
      return std::make_unique<QueuedActivity>(QueuedActivity{std::move(activity), {}});
    p->record = std::move(activity);
    return std::unique_ptr<QueuedActivity>(p);
  }
  // Takes the record out of `p`, leaving `p` empty for a later submit.
  void recycle(QueuedActivity* p) noexcept {
    p->record = AgentActivity{};
    p->metadata_json.reset();
    if (!spare.bounded_push(p)) delete p;
  }
  std::atomic<std::uint64_t> dropped{0};

  // The worker sleeps until its timer or until the queue holds the records that fill its batch,
  // so a submit wakes it (a system call) only for the record that completes a batch. It sleeps
  // on the timer's clock, and a wake-up cancels the token of that one sleep.
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> wake_at{1};
  std::mutex mu;
  std::optional<veltrane::tasks::CancelToken> waking;  // under mu: the sleep under way
  std::atomic<bool> sleeping{false};
  bool closed = false;               // under mu
  bool done = false;                 // under mu
  std::condition_variable finished;  // done was set

  // The worker starts with the sink, or in a forked child with the child's first record.
  std::once_flag worker_once;
  std::atomic<bool> worker_started{false};

  static void start_worker(const std::shared_ptr<State>& s) {
    std::call_once(s->worker_once, [&] {
      veltrane::tasks::runtime().blocking().spawn([s] { s->run(); });
      s->worker_started.store(true);
    });
  }

  void notify() {
    const std::size_t n = queued.fetch_add(1) + 1;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!sleeping.load(std::memory_order_relaxed) || n < wake_at.load(std::memory_order_relaxed))
      return;
    std::lock_guard lock(mu);
    if (waking) waking->cancel();
  }

  bool take(std::vector<QueuedActivity>& buffer) {
    const std::optional<QueuedActivity*> item = queue.try_pop();
    if (!item) return false;
    QueuedActivity* p = *item;
    queued.fetch_sub(1);
    buffer.push_back(std::move(*p));
    recycle(p);
    return true;
  }

  void upload(std::vector<QueuedActivity>& buffer) {
    send_batch(buffer, config.upload, jwt);
    buffer.clear();
  }

  void run() {
    veltrane::tasks::Clock& clock = *config.timer_clock;
    std::vector<QueuedActivity> buffer;
    buffer.reserve(config.batch_max);
    auto deadline = clock.now() + config.flush_interval;
    for (;;) {
      while (buffer.size() < config.batch_max && take(buffer)) {
      }
      if (buffer.size() >= config.batch_max) {
        upload(buffer);
        deadline = clock.now() + config.flush_interval;
        continue;
      }
      std::unique_lock lock(mu);
      if (closed) break;
      const auto now = clock.now();
      if (now >= deadline) {
        lock.unlock();
        if (!buffer.empty()) upload(buffer);
        deadline = clock.now() + config.flush_interval;
        continue;
      }
      const std::size_t needed = config.batch_max - buffer.size();
      wake_at.store(needed, std::memory_order_relaxed);
      sleeping.store(true, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (queued.load() < needed) {
        // Set before the lock is let go, so a wake-up from then on ends the sleep.
        const veltrane::tasks::CancelToken woken;
        waking = woken;
        lock.unlock();
        clock.sleep_for(std::chrono::ceil<veltrane::tasks::Millis>(deadline - now), woken);
        lock.lock();
        waking.reset();
      }
      sleeping.store(false, std::memory_order_relaxed);
    }
    // Only a sink that is destroyed closes (the process-wide one never is): what it still holds
    // goes out now, in full batches.
    while (take(buffer))
      if (buffer.size() >= config.batch_max) upload(buffer);
    if (!buffer.empty()) upload(buffer);
    std::lock_guard lock(mu);
    done = true;
    finished.notify_all();
  }
};

namespace {
// Every sink of the process, so that a fork finds them. A forked child has no worker (its
// thread stayed in the parent) and a copy of the parent's queue, which the parent uploads: the
// child gives each sink a state of its own, empty, whose worker starts with the child's first
// record. The parent's state is left as it was copied, never destroyed (its condition variable
// still counts the parent's worker as a waiter). The child's states are made in the parent just
// before the fork: the handler that runs in the child, which runs in every child, also one about
// to exec, may not allocate, as another thread may have held the allocator's lock when the
// process was copied. Sinks may be made and destroyed while the process exits.
struct SinkRegistry {
  std::mutex mu;
  std::vector<std::shared_ptr<UploadSink::State>*> states;
  // Made before a fork, one for each state: the child's own state, with the token of the
  // parent's, and the cell that keeps the parent's copy in the child.
  struct ForChild {
    std::shared_ptr<UploadSink::State> own;
    std::shared_ptr<UploadSink::State>* keep = nullptr;
  };
  std::vector<ForChild> for_child;

  static SinkRegistry& get() {
    static SinkRegistry* r = [] {
      static veltrane::base::NoDestructor<SinkRegistry> held;
      auto* made = held.get();
      namespace fork = veltrane::tasks::fork;
      fork::join(fork::ForkOrder::ActivitySinks,
                 {before_fork, after_fork_in_parent, after_fork_in_child});
      return made;
    }();
    return *r;
  }

  static void before_fork() {
    SinkRegistry& r = get();
    r.mu.lock();
    r.for_child.clear();
    try {
      r.for_child.reserve(r.states.size());
      for (auto* state : r.states) {
        ForChild made{std::make_shared<UploadSink::State>((*state)->config), nullptr};
        made.own->jwt.set((*state)->jwt.get());
        made.keep = new std::shared_ptr<UploadSink::State>();
        r.for_child.push_back(std::move(made));
      }
    } catch (...) {
      // No memory for them: the sinks left without one keep the parent's copy in the child,
      // where its records wait unsent (nothing may leave a handler run at fork).
    }
  }
  static void after_fork_in_parent() {
    SinkRegistry& r = get();
    for (auto& made : r.for_child) delete made.keep;
    r.for_child.clear();
    r.mu.unlock();
  }
  static void after_fork_in_child() {
    SinkRegistry& r = get();
    for (std::size_t i = 0; i < r.for_child.size(); ++i) {
      // Moving the owners allocates nothing; the entries are left empty, never freed here.
      *r.for_child[i].keep = std::move(*r.states[i]);
      *r.states[i] = std::move(r.for_child[i].own);
      r.for_child[i].keep = nullptr;
    }
    r.mu.unlock();
  }
};
}  // namespace

UploadSink::UploadSink(SinkConfig config) : state_(std::make_shared<State>(std::move(config))) {
  State::start_worker(state_);
  {
    SinkRegistry& r = SinkRegistry::get();
    std::lock_guard lock(r.mu);
    r.states.push_back(&state_);
  }
  if (state_->config.stream_rows) (void)activity_stream_handle();
}

UploadSink::~UploadSink() {
  {
    SinkRegistry& r = SinkRegistry::get();
    std::lock_guard lock(r.mu);
    std::erase(r.states, &state_);
  }
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  if (state_->waking) state_->waking->cancel();
  if (state_->worker_started.load()) state_->finished.wait(lock, [&] { return state_->done; });
  while (const std::optional<QueuedActivity*> item = state_->queue.try_pop()) delete *item;
  QueuedActivity* p = nullptr;
  while (state_->spare.pop(p)) delete p;
}

void UploadSink::update_jwt(std::string token) { state_->jwt.set(std::move(token)); }

std::uint64_t UploadSink::dropped() const { return state_->dropped.load(); }

namespace {

const SinkHandle* stream_handle(const SinkConfig& config) {
  return config.stream_rows ? activity_stream_handle() : nullptr;
}

// Whether the record's row is wanted: by the running stream, or by the list of rows that wait
// for it to start. A stopped stream takes none.
bool row_wanted(const SinkConfig& config, const SinkHandle* handle) {
  return config.stream_rows && (!handle || handle->active());
}

}  // namespace

void UploadSink::submit(AgentActivity activity) {
  const SinkHandle* handle = stream_handle(state_->config);
  // Without a row, the worker writes the metadata's text when it uploads the record.
  if (!activity.data.metadata || !row_wanted(state_->config, handle))
    return enqueue(std::move(activity), nullptr, nullptr, handle);
  // The metadata is written once, here, for the upload and the row, which copies what it needs;
  // the tree is then freed on this thread, which made it. Freed on the worker instead, each of
  // its nodes would go back through the heap's shared lists, which this thread then contends for.
  std::optional<Json> metadata = std::move(activity.data.metadata);
  activity.data.metadata.reset();
  MetadataText text = write_metadata(*metadata);
  const JsonSource source(*metadata);
  enqueue(std::move(activity), &text, &source, handle);
}

void UploadSink::submit(AgentActivity activity, WrittenMetadata&& metadata) {
  enqueue(std::move(activity), &metadata.text, &metadata, stream_handle(state_->config));
}

void ActivitySink::submit(AgentActivity activity, WrittenMetadata&& metadata) {
  activity.data.metadata = metadata.to_json();
  submit(std::move(activity));
}

void UploadSink::submit_written(AgentActivity activity, MetadataText* text,
                                const MetadataSource* source) {
  enqueue(std::move(activity), text, source, stream_handle(state_->config));
}

void UploadSink::enqueue(AgentActivity activity, MetadataText* text, const MetadataSource* source,
                         const SinkHandle* handle) {
  State& s = *state_;
  try {
    State::start_worker(state_);
  } catch (...) {
    // No thread for it now: the records wait in the queue for a later submit to start it.
  }
  const bool make_row = row_wanted(s.config, handle);

  std::unique_ptr<QueuedActivity> item = s.fresh(std::move(activity));
  std::optional<RowEntry> row;
  if (make_row) row = activity_row(item->record, source, text);
  if (text) item->metadata_json = std::move(text->json);

  if (veltrane::utf8::has_ascii_control(item->record.data.activity_id)) {
    // Its id cannot name a multipart part without breaking the request's headers.
    log::odx(log::Level::Error, "trace_activity_id_refused error=control character in id");
  } else if (QueuedActivity* p = item.get(); s.queue.try_push(p)) {
    (void)item.release();
    s.notify();
  } else {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    log::odx(log::Level::Warn, "trace_channel_full");
  }

  if (!s.config.stream_rows) return;
  if (handle) {
    if (row) handle->push(std::move(*row));
  } else {
    pending_rows().append(std::move(*row));
  }
}

UploadSink& upload_sink() {
  // Its uploader thread still sends rows while the process exits.
  static veltrane::base::NoDestructor<UploadSink> sink([] {
    SinkConfig c;
    c.upload.api_base = veltrane::settings::value(veltrane::settings::Setting::PRODUCT_API_BASE);
    while (!c.upload.api_base.empty() && c.upload.api_base.back() == '/')
      c.upload.api_base.pop_back();
    c.upload.client = veltrane::http::make_client();
    c.upload.clock = &pipeline_clock();
    return c;
  }());
  return *sink;
}

ActivitySink& activity_sink() { return upload_sink(); }

}  // namespace ondrix::activity
