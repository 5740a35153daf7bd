/*
 * Implements the owning handle of a service thread and the single shutdown path. The handle joins
 * or detaches its thread at most once, and an empty thread_ marks that as done.
 */
#include "desktop_core/shutdown.h"

#include <system_error>

#include "desktop_core/log.h"
#include "tasks/thread_start.h"

namespace veltrane::desktop {

// Moving an optional leaves the source engaged, so exchange empties it; otherwise both handles
// would detach the same thread.
ServiceThread::ServiceThread(ServiceThread&& other) noexcept
    : thread_(std::exchange(other.thread_, std::nullopt)), state_(std::move(other.state_)) {}

ServiceThread& ServiceThread::operator=(ServiceThread&& other) noexcept {
  if (this != &other) {
    // The thread held until now is let go before its handle is overwritten.
    detach();
    thread_ = std::exchange(other.thread_, std::nullopt);
    state_ = std::move(other.state_);
  }
  return *this;
}

ServiceThread::~ServiceThread() { detach(); }

ServiceThread::JoinResult ServiceThread::join() {
  if (thread_) {
    pthread_join(*thread_, nullptr);
    thread_.reset();
  }
  // state_ outlives the join, so a repeated call skips pthread_join and still reports how the
  // thread ended.
  return state_ && state_->abnormal.load() ? JoinResult::Abnormal : JoinResult::Normal;
}

void ServiceThread::detach() {
  if (thread_) {
    pthread_detach(*thread_);
    thread_.reset();
  }
}

bool shutdown_then(AppPtr app, ServerSlotPtr server_slot,
                   std::shared_ptr<std::atomic<bool>> shutting_down, bool restart,
                   ServiceShutdown stop_service) {
  // exchange returns the previous value, so among simultaneous callers just one sees false and
  // goes on.
  if (shutting_down->exchange(true, std::memory_order_seq_cst)) return false;
  try {
    tasks::start_thread("shutdown", [app, server_slot, restart, stop_service] {
      if (stop_service) stop_service(server_slot);
      if (restart) app->restart();
      app->exit(0);
    });
  } catch (const std::system_error& e) {
    // Without a thread of its own the path still has to end the program: stop in place.
    dsk_log(quennet::Level::Error,
            std::string("Failed to start the shutdown thread, stopping in place: ") + e.what());
    if (stop_service) stop_service(server_slot);
    if (restart) app->restart();
    app->exit(0);
  }
  return true;
}

}  // namespace veltrane::desktop
