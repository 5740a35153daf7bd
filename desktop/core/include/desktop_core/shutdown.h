// The one shutdown path: shared shutdown state, the service thread's join handle, and the entry
// that every stop request (window close, SIGTERM, SIGINT, restart_app) goes through.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop_core/app_handle.h"

namespace veltrane::desktop {

// Join handle of a service thread: joinable once; tells whether the thread has finished and
// whether it ended by a fatal thread error.
class ServiceThread {
 public:
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> abnormal{false};
  };
  enum class JoinResult { Normal, Abnormal };

  ServiceThread() = default;
  ServiceThread(pthread_t thread, std::shared_ptr<State> state)
      : thread_(thread), state_(std::move(state)) {}
  ServiceThread(ServiceThread&& other) noexcept;
  ServiceThread& operator=(ServiceThread&& other) noexcept;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread();  // a handle dropped without joining detaches its thread

  bool is_finished() const { return state_ && state_->finished.load(); }
  JoinResult join();
  void detach();

 private:
  std::optional<pthread_t> thread_;
  std::shared_ptr<State> state_;
};

// The server-thread slot: filled only by the boot task, emptied by the service shutdown.
struct ServerSlot {
  std::mutex mutex;
  std::optional<ServiceThread> handle;
};
using ServerSlotPtr = std::shared_ptr<ServerSlot>;

// Copies share both parts.
struct ShutdownHandles {
  ServerSlotPtr server_slot = std::make_shared<ServerSlot>();
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
};

// Stops the application service in order (asks it to stop, waits for the slot's thread up to
// its deadline). The program passes the runtime's service shutdown; tests pass a recorder.
using ServiceShutdown = std::function<void(ServerSlotPtr)>;

// The first caller wins: it starts the detached shutdown thread (service shutdown, then exit 0
// or restart) and gets true; every later caller gets false and nothing happens.
bool shutdown_then(AppPtr app, ServerSlotPtr server_slot,
                   std::shared_ptr<std::atomic<bool>> shutting_down, bool restart,
                   ServiceShutdown stop_service);

}  // namespace veltrane::desktop
