// The process-wide activity sink: a bounded lock-free queue of records drained by one worker
// into uploads of up to 100 records or every 5 s, and the row hand-off to the activity stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "activity/stream.h"
#include "activity/upload.h"
#include "activity/written.h"
#include "tasks/tasks.h"

namespace ondrix::activity {

struct SinkConfig {
  UploadConfig upload;
  std::chrono::milliseconds flush_interval{5000};
  // What the flush timer runs on: tests give a clock they move themselves. Never null.
  veltrane::tasks::Clock* timer_clock = &veltrane::tasks::real_clock();
  std::size_t batch_max = 100;
  bool stream_rows = true;  // off in tests of the upload half alone
};

class UploadSink final : public ActivitySink {
 public:
  static constexpr std::size_t CAPACITY = 10000;

  // Starts the worker on the task runtime's pool for blocking work.
  explicit UploadSink(SinkConfig config);
  // Closes the queue; the worker uploads what it still holds and ends. Waits for it.
  ~UploadSink() override;

  void update_jwt(std::string token) override;
  void submit(AgentActivity activity) override;
  void submit(AgentActivity activity, WrittenMetadata&& metadata) override;
  // The same for a record whose metadata the caller has written itself (`activity.data.metadata`
  // unset; both null for a record without metadata): `text` goes on to the upload, and `source`
  // gives the row the values the text was written from.
  void submit_written(AgentActivity activity, MetadataText* text, const MetadataSource* source);

  std::uint64_t dropped() const;  // records refused by a full queue

  struct State;

 private:
  // Queues the record and hands its row (made here when the stream takes one) to `handle`, the
  // stream's handle as found at the submit (none: the list of rows that wait for it).
  void enqueue(AgentActivity activity, MetadataText* text, const MetadataSource* source,
               const SinkHandle* handle);
  std::shared_ptr<State> state_;
};

// The process-wide sink that activity_sink() returns.
UploadSink& upload_sink();

}  // namespace ondrix::activity
